"""Random access to qar archives: every member found by a binary search of the index and read in
place, from a file, a descriptor or a web server, from any thread and any process.

    import qar

    with qar.open("data.qar") as archive:       # a path, a URL, a descriptor, or a list of them
        for name in archive:                     # names in name order
            data = archive.read(name)

    with qar.create("out.qar") as writer:       # committed when the block ends cleanly
        writer.add_bytes("a/b.txt", b"hello")
        writer.add_file("c.dat", "/etc/hostname")

Names are ``str`` (decoded as the file system decodes names, undecodable bytes kept by
surrogateescape, as :func:`os.fsdecode` does) or ``bytes``. Reads run without the GIL, so threads
read one open archive in parallel; an archive opened before a ``fork`` keeps working in the
children, and an archive pickles as its sources and opens again where it is unpickled.
"""
from __future__ import annotations

import io
import os
import sys
import tempfile
from typing import IO, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _qar
from ._qar import DamagedArchiveError, Error, SourceError, WriteError
from .dataset import Dataset

__all__ = ["open", "create", "Archive", "Writer", "MemberFile", "MemberInfo", "Finding",
           "Dataset", "Error", "DamagedArchiveError", "SourceError", "WriteError"]
__version__ = "1.0.0"

Name = Union[str, bytes]
Source = Union[str, bytes, "os.PathLike[str]", int]


class MemberInfo(NamedTuple):
    """Where a member lies in its archive."""
    name: str
    offset: int
    length: int


class Finding(NamedTuple):
    """One finding of :meth:`Archive.verify`: its kind (a text), the entry concerned (-1 for
    none), the other entry (for an overlap, shared bytes or a repeated name, else -1), and for a
    gap or trailing bytes where they start and how many."""
    kind: str
    entry: int
    other_entry: int
    position: int
    size: int


def _name_bytes(name: Name) -> bytes:
    if isinstance(name, bytes):
        return name
    if isinstance(name, str):
        return os.fsencode(name)
    raise TypeError(f"a member name is str or bytes, not {type(name).__name__}")


def _is_url(source: object) -> bool:
    return isinstance(source, str) and source[:8].lower().startswith(("http://", "https://"))


def _shown(source: object) -> object:
    """A source as messages and repr show it: a URL without its credentials or query."""
    if not _is_url(source):
        return source
    assert isinstance(source, str)
    scheme, rest = source.split("://", 1)
    end = len(rest)
    for mark in "/?#":
        if mark in rest:
            end = min(end, rest.index(mark))
    authority, path = rest[:end].rpartition("@")[2], rest[end:]
    for mark in "?#":
        path = path.split(mark, 1)[0]
    return f"{scheme}://{authority}{path}"


class Archive:
    """One archive, or several read as one (the first archive that holds a name gives its
    member). Open it with :func:`open`; use it as a context manager or call :meth:`close`.

    Thread rules: every method but :meth:`close` may run on several threads at once."""

    def __init__(self, sources: Union[Source, Sequence[Source]], *, cafile: Optional[str] = None,
                 timeout: Optional[float] = None) -> None:
        if isinstance(sources, (list, tuple)):
            self._sources: List[Source] = list(sources)
        else:
            self._sources = [sources]
        if not self._sources:
            raise ValueError("no archive to open")
        self._cafile = cafile
        self._timeout = timeout
        self._handles: Optional[List[_qar.Archive]] = None
        self._members: Optional[Tuple[List[bytes], List[Tuple[int, int]]]] = None
        self._closed = False
        self._open()

    # Opening, and opening again in a child process or after unpickling.
    def _open_one(self, source: Source) -> _qar.Archive:
        if isinstance(source, bool):
            raise TypeError("an archive source is a path, a URL or a descriptor")
        if isinstance(source, int):
            return _qar.open_fd(source)
        if _is_url(source):
            return _qar.open_url(source, self._cafile, self._timeout or 0.0)
        return _qar.open_path(source)

    def _open(self) -> None:
        handles = []
        try:
            for source in self._sources:
                handles.append(self._open_one(source))
        except BaseException:
            for handle in handles:
                handle.close()
            raise
        self._handles = handles

    # (In a child of a fork the same handles serve: files are read by position, and the library
    # makes its own connections to web servers there, leaving the parent's alone.)
    def _held(self) -> List[_qar.Archive]:
        if self._closed:
            raise ValueError("I/O operation on closed archive")
        if self._handles is None:
            self._open()
        assert self._handles is not None
        return self._handles

    def __getstate__(self) -> dict:
        if any(isinstance(s, int) for s in self._sources):
            raise TypeError("an archive opened from a descriptor cannot be pickled")
        return {"sources": self._sources, "cafile": self._cafile, "timeout": self._timeout}

    def __setstate__(self, state: dict) -> None:
        self._sources = state["sources"]
        self._cafile = state["cafile"]
        self._timeout = state["timeout"]
        self._handles = None  # opened at the first use
        self._members = None
        self._closed = False

    def close(self) -> None:
        """Releases the archives (their files and connections)."""
        if self._handles is not None:
            for handle in self._handles:
                handle.close()
        self._handles = None
        self._closed = True

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    # Where members are.
    def _locate(self, name: Name) -> Tuple[_qar.Archive, int]:
        wanted = _name_bytes(name)
        for handle in self._held():
            entry = handle.find(wanted)
            if entry >= 0:
                return handle, entry
        raise KeyError(name)

    def _table(self) -> Tuple[List[bytes], List[Tuple[int, int]]]:
        """Every member's name in name order, and (archive, entry) of each."""
        if self._members is None:
            handles = self._held()
            if len(handles) == 1:
                names, entries = handles[0].members()
                self._members = (names, [(0, e) for e in entries])
            else:
                first: dict = {}
                for a, handle in enumerate(handles):
                    names, entries = handle.members()
                    for name, entry in zip(names, entries):
                        first.setdefault(name, (a, entry))
                ordered = sorted(first)
                self._members = (ordered, [first[n] for n in ordered])
        return self._members

    def names(self) -> List[str]:
        """Every member's name, in name order."""
        return [os.fsdecode(n) for n in self._table()[0]]

    def __len__(self) -> int:
        return len(self._table()[0])

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, (str, bytes)):
            return False
        try:
            self._locate(name)
        except KeyError:
            return False
        return True

    def __iter__(self) -> Iterator[str]:
        return iter(self.names())

    def items(self) -> Iterator[Tuple[str, bytes]]:
        """Every member as ``(name, bytes)``, in name order: members that lie side by side in
        the archive come from one read."""
        handles = self._held()
        if len(handles) > 1:
            names, places = self._table()
            for raw, place in zip(names, places):
                yield os.fsdecode(raw), self._read_at(place)
            return
        rank = 0
        count = handles[0].count()
        while rank < count:
            names, datas, rank = handles[0].read_run(rank, 4096)
            for raw, data in zip(names, datas):
                yield os.fsdecode(raw), data

    def info(self, name: Name) -> MemberInfo:
        """The member's name, offset and length; KeyError when there is none."""
        handle, entry = self._locate(name)
        raw, offset, length, _ = handle.entry(entry)
        return MemberInfo(os.fsdecode(raw), offset, length)

    def read(self, name: Name) -> bytes:
        """The member's bytes; KeyError when there is none."""
        handles = self._handles
        if handles is not None and len(handles) == 1:
            return handles[0].read_name(name)
        handle, entry = self._locate(name)
        return handle.read(entry)

    def _read_at(self, place: Tuple[int, int]) -> bytes:
        return self._held()[place[0]].read(place[1])

    def open(self, name: Name) -> "MemberFile":
        """The member as a seekable read-only binary file."""
        handle, entry = self._locate(name)
        return MemberFile(handle, entry, self._held)

    def extract(self, dest: Union[str, "os.PathLike[str]"],
                members: Optional[Sequence[Name]] = None) -> None:
        """Writes the members (all when `members` is None) below the folder `dest`, making the
        folders their names hold. Each folder is entered without following links, so nothing
        is written outside `dest`; a name that cannot be a path there raises qar.Error."""
        os.makedirs(dest, exist_ok=True)
        wanted = self.names() if members is None else list(members)
        root = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in wanted:
                data = self.read(name)
                _write_below(root, _name_bytes(name), data)
        finally:
            os.close(root)

    def verify(self) -> List[Finding]:
        """The layout's findings (overlaps, gaps, names out of order...), of every archive; an
        empty list for a sound archive. The format has no checksums: bytes are not checked."""
        return [Finding(*f) for handle in self._held() for f in handle.verify()]

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        shown = [_shown(s) for s in self._sources]
        return f"<qar.Archive {shown!r} {state}>"


def _write_below(root: int, name: bytes, data: bytes) -> None:
    parts = name.split(b"/")
    if any(p in (b"", b".", b"..") or b"\0" in p or len(p) > 255 for p in parts):
        raise Error(f"{os.fsdecode(name)!r}: a name that cannot be a path below the destination")
    folder = root
    opened = []
    try:
        for part in parts[:-1]:
            try:
                os.mkdir(part, dir_fd=folder)
            except FileExistsError:
                pass
            folder = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
            opened.append(folder)
        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644,
                      dir_fd=folder)
        with io.FileIO(out, "wb") as f:
            f.write(data)
    finally:
        for descriptor in opened:
            os.close(descriptor)


class MemberFile(io.RawIOBase):
    """One member as a seekable, read-only binary file: :meth:`readinto` reads straight from
    the archive into the caller's buffer."""

    def __init__(self, handle: _qar.Archive, entry: int, held) -> None:
        super().__init__()
        self._handle = handle
        self._entry = entry
        self._size = handle.entry(entry)[2]
        self._position = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:  # type: ignore[override]
        if self.closed:
            raise ValueError("the member file is closed")
        view = memoryview(buffer).cast("B")
        got = self._handle.readinto(self._entry, self._position, view)
        self._position += got
        return got

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self._position + offset
        elif whence == io.SEEK_END:
            position = self._size + offset
        else:
            raise ValueError(f"invalid whence: {whence}")
        if position < 0:
            raise ValueError("a negative position")
        self._position = position
        return position

    def tell(self) -> int:
        return self._position

    @property
    def size(self) -> int:
        return self._size


def open(source: Union[Source, Sequence[Source]], *, cafile: Optional[str] = None,  # noqa: A001
         timeout: Optional[float] = None) -> Archive:
    """Opens an archive: a path, an ``http://`` or ``https://`` URL, an open file's descriptor,
    or a list of them read as one. `cafile` names CA certificates for HTTPS; `timeout` bounds
    making a connection and a stalled reply, in seconds."""
    return Archive(source, cafile=cafile, timeout=timeout)


class Writer:
    """An archive being written: members added, then committed when the ``with`` block ends
    cleanly (or by :meth:`commit`), abandoned when it raises (or by :meth:`abandon`). At a path
    the archive appears only when whole; what stood there stays until then."""

    def __init__(self, target: Union[str, "os.PathLike[str]", IO[bytes]]) -> None:
        self._copy_to: Optional[IO[bytes]] = None
        self._spool: Optional[IO[bytes]] = None
        if isinstance(target, str) and target == "-":
            sys.stdout.flush()
            self._writer = _qar.create_fd(sys.stdout.buffer.fileno() if hasattr(sys.stdout, "buffer")
                                          else sys.stdout.fileno())
        elif isinstance(target, (str, bytes, os.PathLike)):
            self._writer = _qar.create_path(target)
        else:
            try:
                descriptor = target.fileno()
            except (AttributeError, io.UnsupportedOperation):
                descriptor = -1
            if descriptor >= 0:
                target.flush()
                self._writer = _qar.create_fd(descriptor)
            else:
                # A file object without a descriptor gets the archive once it is whole.
                self._spool = tempfile.TemporaryFile()
                self._copy_to = target
                self._writer = _qar.create_fd(self._spool.fileno())
        self._done = False

    def add_file(self, name: Name, path: Union[str, "os.PathLike[str]"]) -> None:
        """Adds the regular file at `path` as member `name`; its bytes are read at the commit."""
        self._writer.add_path(_name_bytes(name), path)

    def add_bytes(self, name: Name, data: bytes) -> None:
        """Adds `data` (copied now) as member `name`."""
        self._writer.add_bytes(_name_bytes(name), data)

    def commit(self) -> None:
        """Writes the archive."""
        if self._done:
            raise ValueError("the writer is done")
        self._done = True
        try:
            self._writer.finish()
            if self._spool is not None and self._copy_to is not None:
                self._spool.seek(0)
                while True:
                    piece = self._spool.read(1 << 20)
                    if not piece:
                        break
                    self._copy_to.write(piece)
        finally:
            self._release()

    def abandon(self) -> None:
        """Drops the archive: nothing is left at the target."""
        self._done = True
        self._release()

    def _release(self) -> None:
        self._writer.close()
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if self._done:
            return
        if kind is None:
            self.commit()
        else:
            self.abandon()


def create(target: Union[str, "os.PathLike[str]", IO[bytes]]) -> Writer:
    """Starts an archive at a path, onto a binary file object, or onto standard output ("-")."""
    return Writer(target)
