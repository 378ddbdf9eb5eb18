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
children, and an open archive pickles with its index and validator, so that the process that
unpickles it (a DataLoader's worker) opens it again without a request.
"""
from __future__ import annotations

import concurrent.futures
import errno
import glob
import io
import os
import re
import stat
import sys
import tempfile
import time
import warnings
from typing import (IO, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Set,
                    Tuple, Union, cast)

from . import _qar
from ._qar import DamagedArchiveError, Error, SourceError, WriteError
from .dataset import Dataset


def __getattr__(name: str) -> Any:
    # (StreamingDataset subclasses torch's IterableDataset: made when first asked for, so that
    # `import qar` imports no torch.)
    if name == "StreamingDataset":
        from .streaming import streaming_dataset_class
        return streaming_dataset_class()
    raise AttributeError(f"module 'qar' has no attribute {name!r}")


__all__ = ["open", "create", "Archive", "Writer", "MemberFile", "MemberInfo", "Finding",
           "Dataset", "Error", "DamagedArchiveError", "SourceError", "WriteError"]
__version__ = "1.2.0"

Name = Union[str, bytes]
Source = Union[str, bytes, "os.PathLike[str]", int, IO[bytes]]


class MemberInfo(NamedTuple):
    """Where a member lies in its archive."""
    name: str
    offset: int
    length: int


class Finding(NamedTuple):
    """One finding of :meth:`Archive.verify`: its kind (a text), the entry concerned (-1 for
    none), the other entry (for an overlap, shared bytes, a repeated name or a file where a
    folder is needed, else -1), for a gap or trailing bytes where they start and how many, and
    whether it is only a note (bytes shared by two names, as ``qar pack`` stores links; a name
    that only Windows refuses, elsewhere): no fault of the archive."""
    kind: str
    entry: int
    other_entry: int
    position: int
    size: int
    note: bool = False
    archive: str = ""  # the archive (of several, the part of a split) the finding is in


# The findings that are notes, not faults (as `qar verify` counts them).
_NOTES = {"data shared with another member"} | (
    set() if sys.platform == "win32" else {"name that extraction refuses on Windows"})
_FIRST_PART = ".part0001.qar"


def _name_bytes(name: Name) -> bytes:
    if isinstance(name, bytes):
        return name
    if isinstance(name, str):
        return os.fsencode(name)
    raise TypeError(f"a member name is str or bytes, not {type(name).__name__}")


def _is_url(source: object) -> bool:
    return isinstance(source, str) and (source[:8].lower().startswith(("http://", "https://"))
                                        or source.startswith("s3://"))


def _path_end(url: str) -> int:
    """Where a URL's path ends: at an http(s) URL's query or fragment; an s3:// URL is a bucket
    and a key, and a key may hold '?' and '#'."""
    if url.startswith("s3://"):
        return len(url)
    end = len(url)
    for mark in "?#":
        if mark in url:
            end = min(end, url.index(mark))
    return end


def _shown(source: object) -> object:
    """A source as messages and repr show it: a URL without its credentials or query."""
    if not _is_url(source):
        return source
    assert isinstance(source, str)
    if source.startswith("s3://"):
        return source
    scheme, rest = source[:_path_end(source)].split("://", 1)
    end = rest.index("/") if "/" in rest else len(rest)
    authority, path = rest[:end].rpartition("@")[2], rest[end:]
    return f"{scheme}://{authority}{path}"


def _with_name(error: Exception, shown: object) -> Exception:
    """The same error, its message starting with the archive's name."""
    named = type(error)(f"{shown}: {error}")
    if hasattr(error, "entry"):
        named.entry = error.entry  # type: ignore[attr-defined]
    return named


def _part(first: str, number: int) -> str:
    """Part `number` of the split whose first part is `first` (a path or a URL)."""
    end = _path_end(first) if _is_url(first) else len(first)
    stem = first[:end - len(_FIRST_PART)]
    return f"{stem}.part{number:04d}.qar{first[end:]}"


def _is_first_part(source: object) -> bool:
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str):
        return False
    if _is_url(source):
        source = source[:_path_end(source)]
    return source.endswith(_FIRST_PART)


def _is_listing(source: object) -> bool:
    """An object store's prefix (s3://BUCKET/PREFIX/) or a key holding '*': the archives the
    store lists there."""
    return isinstance(source, str) and source.startswith("s3://") and (
        source.endswith("/") or "*" in source)


def _local_pattern(source: object) -> Optional[str]:
    """The glob pattern a local source stands for: a folder named with a '/' at its end (its
    .qar files), or a path holding '*', '?' or '[' where no file has that very name."""
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str) or _is_url(source):
        return None
    if source.endswith(("/", os.sep)) and os.path.isdir(source):
        return os.path.join(glob.escape(source), "*.qar")
    if any(mark in source for mark in "*?[") and not os.path.lexists(source):
        return source
    return None


_PART = re.compile(r"(.+)\.part([0-9]{4,})\.qar", re.DOTALL)


def _without_later_parts(names: List[str]) -> List[str]:
    """Names in order, but not the later parts of a split whose first part is among them: that
    brings them. Later parts without their first part are no archives of their own:
    DamagedArchiveError names the first."""
    kept: List[str] = []
    stem: Optional[str] = None
    for name in names:
        part = _PART.fullmatch(name)
        if part is not None and int(part.group(2)) >= 2:
            if part.group(1) == stem:
                continue
            raise DamagedArchiveError(
                f"{_shown(name)}: its split's first part is missing: "
                f"{_shown(part.group(1) + _FIRST_PART)}")
        kept.append(name)
        if name.endswith(_FIRST_PART):
            stem = name[:-len(_FIRST_PART)]
    return kept


def _part_beyond(first: str, missing: int, cafile: Optional[str], timeout: Optional[float],
                 anonymous: bool) -> Optional[str]:
    """The lowest-numbered part past `missing` of the split whose first part is `first`: in the
    folder, or in one listing of the bucket; None where there is none, or on a web server (which
    has no listing)."""
    stem = first[:len(first) - len(_FIRST_PART)]
    if first.startswith("s3://"):
        try:
            names = [url for url, _ in _qar.list_url(stem + ".part*.qar", cafile,
                                                     timeout or 0.0, anonymous)]
        except Error:  # (one may read a bucket's objects without the right to list it)
            return None
    elif _is_url(first):
        return None
    else:
        folder, base = os.path.split(stem)
        try:
            names = [os.path.join(folder, entry) for entry in os.listdir(folder or ".")]
        except OSError:
            return None
        stem = os.path.join(folder, base)
    numbers = []
    for name in names:
        part = _PART.fullmatch(name)
        if part is not None and part.group(1) == stem and int(part.group(2)) > missing:
            numbers.append(int(part.group(2)))
    return _part(first, min(numbers)) if numbers else None


def _expanded(sources: Sequence[Any], cafile: Optional[str], timeout: Optional[float],
              anonymous: bool) -> List[Any]:
    """The sources with each prefix, pattern or folder replaced by the archives it names, in
    the order of their names; FileNotFoundError for one that names none."""
    found: List[Any] = []
    for source in sources:
        if _is_listing(source):
            listed = [url for url, _ in _qar_call(
                lambda: _qar.list_url(source, cafile, timeout or 0.0, anonymous), source)]
        else:
            pattern = _local_pattern(source)
            if pattern is None:
                found.append(source)
                continue
            listed = sorted(glob.glob(pattern), key=os.fsencode)
        if not listed:
            raise FileNotFoundError(errno.ENOENT, "no archive there", _shown(source))
        found.extend(_without_later_parts(listed))
    return found


def _qar_call(call: Callable[[], Any], source: object) -> Any:
    """`call()`, its qar.Error named after `source`."""
    try:
        return call()
    except Error as error:
        raise _with_name(error, _shown(source)) from None


class Archive:
    """One archive, or several read as one (the first archive that holds a name gives its
    member). Open it with :func:`open`; use it as a context manager or call :meth:`close`.

    Thread rules: every method but :meth:`close` may run on several threads at once."""

    def __init__(self, sources: Union[Source, Sequence[Source]], *, cafile: Optional[str] = None,
                 timeout: Optional[float] = None, anonymous: bool = False,
                 connections: Optional[int] = None, check: bool = True) -> None:
        if isinstance(sources, (list, tuple)):
            self._sources: List[Source] = list(sources)
        else:
            self._sources = [cast(Source, sources)]
        if not self._sources:
            raise ValueError("no archive to open")
        if timeout is not None and not 0 < timeout <= 86400:  # (NaN and infinity too)
            raise ValueError(f"timeout takes seconds, above 0 and at most a day, not {timeout!r}")
        if connections is not None and (isinstance(connections, bool) or
                                        not isinstance(connections, int) or
                                        not 1 <= connections <= 16):
            raise ValueError(f"connections takes a number from 1 to 16, not {connections!r}")
        self._cafile = cafile
        self._timeout = timeout
        self._anonymous = anonymous
        self._connections = connections
        self._check = bool(check)
        self._handles: Optional[List[_qar.Archive]] = None
        # What each handle was opened from, and, after unpickling, what opens it again.
        self._opened_as: List[Source] = []
        self._known: Optional[List[Tuple[Source, Optional[Tuple[bytes, int, str]]]]] = None
        self._spools: List[IO[bytes]] = []
        self._members: Optional[Tuple[List[bytes], List[Tuple[int, int]]]] = None
        self._closed = False
        self._open()

    # Opening, and opening again after unpickling.
    def _open_one(self, source: Source) -> _qar.Archive:
        if isinstance(source, bool):
            raise TypeError("an archive source is a path, a URL, a descriptor or a binary file")
        opener: Callable[[], _qar.Archive]
        if isinstance(source, int):
            descriptor = source
            shown: object = f"<descriptor {descriptor}>"
            opener = lambda: _qar.open_fd(descriptor)  # noqa: E731
        elif isinstance(source, str) and _is_url(source):
            url = source
            shown = _shown(url)
            opener = lambda: _qar.open_url(url, self._cafile, self._timeout or 0.0,  # noqa: E731
                                           self._anonymous)
        elif isinstance(source, (str, bytes, os.PathLike)):
            shown = os.fsdecode(source)
            opener = lambda: _qar.open_path(source)  # noqa: E731
        else:
            return self._open_file_object(source)
        try:
            handle = opener()
        except Error as error:
            if isinstance(source, (str, bytes, os.PathLike)) and not _is_url(source) and \
                    os.path.isdir(source):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source) from None
            if isinstance(source, str) and self._is_prefix(source, error):
                # (A prefix written without its '/': said so, rather than that nothing is there.)
                raise _with_name(type(error)(f"no such object; it is a prefix: {shown}/"),
                                 shown) from None
            raise _with_name(error, shown) from None
        handle.name(shown)
        if self._connections is not None and _is_url(source):
            handle.set_connections(self._connections)
        if not self._check:
            handle.set_checks(False)
        return handle

    def _is_prefix(self, source: str, error: Exception) -> bool:
        """Whether `source`, an s3:// object the store says is not there, is a prefix of
        archives (one listing)."""
        if not source.startswith("s3://") or source.endswith("/") or \
                "NoSuchKey:" not in str(error):
            return False
        try:
            return bool(_qar.list_url(source + "/", self._cafile, self._timeout or 0.0,
                                      self._anonymous))
        except Error:
            return False

    def _open_file_object(self, file: IO[bytes]) -> _qar.Archive:
        """An open binary file: read through its descriptor where it has one, else copied into
        a temporary file first (its position is never moved)."""
        try:
            descriptor = file.fileno()
        except (AttributeError, io.UnsupportedOperation):
            descriptor = -1
        if descriptor < 0:
            spool = tempfile.TemporaryFile()
            self._spools.append(spool)
            view = getattr(file, "getbuffer", None)
            if view is not None:
                spool.write(view())
            else:
                start = file.tell()
                file.seek(0)
                while True:
                    piece = file.read(1 << 20)
                    if not piece:
                        break
                    spool.write(piece)
                file.seek(start)
            spool.flush()
            descriptor = spool.fileno()
        handle = _qar.open_fd(descriptor)
        handle.name(str(getattr(file, "name", "<file object>")))
        return handle

    def _open_known(self, source: Source, state: Optional[Tuple[bytes, int, str]]) -> _qar.Archive:
        """An archive opened before it was pickled: a URL's from its index and validator,
        without a request; a path's from its file."""
        if state is None:
            return self._open_one(source)
        head, size, validator = state
        url = cast(str, source)
        handle: _qar.Archive = _qar_call(
            lambda: _qar.open_url_known(url, self._cafile, self._timeout or 0.0, self._anonymous,
                                        head, size, validator), url)
        handle.name(_shown(url))
        if self._connections is not None:
            handle.set_connections(self._connections)
        if not self._check:
            handle.set_checks(False)
        return handle

    def _open_all(self, sources: List[Source]) -> List[_qar.Archive]:
        """Each source's archive, in order. Several on web servers or in buckets (the shards of
        a prefix) are opened side by side, each open waiting on its own server's round trips;
        the first failure in the sources' order is raised, with nothing left open."""
        opened: List[Optional[_qar.Archive]] = [None] * len(sources)
        failed: List[Optional[BaseException]] = [None] * len(sources)

        def open_at(k: int) -> None:
            try:
                opened[k] = self._open_one(sources[k])
            except BaseException as error:  # (raised below, in order)
                failed[k] = error

        remote = [k for k, source in enumerate(sources) if _is_url(source)]
        if len(remote) >= 2:
            with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, len(remote))) as pool:
                list(pool.map(open_at, remote))
        for k in range(len(sources)):
            if opened[k] is None and failed[k] is None:
                open_at(k)
            error = failed[k]
            if error is not None:
                for handle in opened:
                    if handle is not None:
                        handle.close()
                raise error
        return [cast(_qar.Archive, handle) for handle in opened]

    def _open(self) -> None:
        handles: List[_qar.Archive] = []
        opened_as: List[Source] = []
        try:
            if self._known is not None:
                for source, state in self._known:
                    handles.append(self._open_known(source, state))
                    opened_as.append(source)
            else:
                sources = _expanded(self._sources, self._cafile, self._timeout, self._anonymous)
                for source, handle in zip(sources, self._open_all(sources)):
                    handles.append(handle)
                    opened_as.append(source)
                    if _is_first_part(source):
                        for part, handle in self._later_parts(
                                os.fspath(cast(Union[str, "os.PathLike[str]"], source))):
                            handles.append(handle)
                            opened_as.append(part)
        except BaseException:
            for handle in handles:
                handle.close()
            raise
        self._handles = handles
        self._opened_as = opened_as

    def _later_parts(self, first: str) -> List[Tuple[str, _qar.Archive]]:
        """The parts after a split's first part: on disk, those that exist; on a web server or
        in an object store, up to the first that it does not have (404, NoSuchKey)."""
        parts: List[Tuple[str, _qar.Archive]] = []
        number = 2
        while True:
            source = _part(first, number)
            try:
                if not _is_url(source) and not os.path.exists(source):
                    break
                try:
                    parts.append((source, self._open_one(source)))
                except SourceError as error:
                    if _is_url(source) and ("HTTP 404" in str(error) or "NoSuchKey:" in str(error)):
                        break
                    raise
            except BaseException:
                for _, handle in parts:
                    handle.close()
                raise
            number += 1
        # A part missing in the middle would end the split there without a word.
        try:
            later = _part_beyond(first, number, self._cafile, self._timeout, self._anonymous)
            if later is not None:
                raise DamagedArchiveError(f"{_shown(source)}: missing, though its split goes on "
                                          f"with {_shown(later)}")
        except BaseException:
            for _, handle in parts:
                handle.close()
            raise
        return parts

    # (In a child of a fork the same handles serve: files are read by position, and the library
    # makes its own connections to web servers there, leaving the parent's alone.)
    def _held(self) -> List[_qar.Archive]:
        if self._closed:
            raise ValueError("I/O operation on closed archive")
        if self._handles is None:
            self._open()
        assert self._handles is not None
        return self._handles

    def __getstate__(self) -> Dict[str, Any]:
        if any(not isinstance(s, (str, bytes, os.PathLike)) for s in self._sources):
            raise TypeError("an archive opened from a descriptor or a file object cannot be "
                            "pickled")
        state: Dict[str, Any] = {"sources": self._sources, "cafile": self._cafile,
                                 "timeout": self._timeout, "anonymous": self._anonymous,
                                 "connections": self._connections, "check": self._check}
        # An open archive carries what it was opened from: the index and validator of each one
        # on a web server or in a store, so that a process that unpickles it (a DataLoader's
        # worker) asks for none of them again.
        known = self._known
        if self._handles is not None and not self._closed:
            known = []
            for source, handle in zip(self._opened_as, self._handles):
                if not _is_url(source):
                    known.append((source, None))
                    continue
                try:
                    head, validator = handle.url_state()
                except ValueError:  # (an empty archive, or a server without validators)
                    known = None
                    break
                known.append((source, (head, handle.size(), validator)))
        state["known"] = known
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._sources = state["sources"]
        self._cafile = state["cafile"]
        self._timeout = state["timeout"]
        self._anonymous = state.get("anonymous", False)
        self._connections = state.get("connections")
        self._check = state.get("check", True)
        self._known = state.get("known")
        self._handles = None  # opened at the first use
        self._opened_as = []
        self._spools = []
        self._members = None
        self._closed = False

    def close(self) -> None:
        """Releases the archives (their files and connections)."""
        if self._handles is not None:
            for handle in self._handles:
                handle.close()
        for spool in self._spools:
            spool.close()
        self._spools = []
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
                first: Dict[bytes, Tuple[int, int]] = {}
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

    def namelist(self) -> List[str]:
        """As :meth:`names` (zipfile's spelling)."""
        return self.names()

    def infolist(self) -> List[MemberInfo]:
        """Every member's :class:`MemberInfo`, in name order."""
        handles = self._held()
        infos = []
        for raw, (archive, entry) in zip(*self._table()):
            _, offset, length, _ = handles[archive].entry(entry)
            infos.append(MemberInfo(os.fsdecode(raw), offset, length))
        return infos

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

    getinfo = info

    def read(self, name: Name) -> bytes:
        """The member's bytes; KeyError when there is none."""
        handles = self._handles
        if handles is not None and len(handles) == 1:
            return handles[0].read_name(name)
        handle, entry = self._locate(name)
        return handle.read(entry)

    def _read_at(self, place: Tuple[int, int]) -> bytes:
        return self._held()[place[0]].read(place[1])

    def _read_places(self, places: Sequence[Tuple[int, int]]) -> List[bytes]:
        """The members at (archive, entry) places, in the order given: each archive's read
        side by side in one call (many requests in flight on a server, neighbours as one range),
        without the GIL."""
        handles = self._held()
        by_archive: Dict[int, List[int]] = {}
        for k, (archive, _) in enumerate(places):
            by_archive.setdefault(archive, []).append(k)
        found: List[bytes] = [b""] * len(places)

        def read(archive: int) -> None:
            ks = by_archive[archive]
            for k, data in zip(ks, handles[archive].read_many([places[k][1] for k in ks])):
                found[k] = data

        if len(by_archive) <= 1:
            for archive in by_archive:
                read(archive)
        else:
            # Archives side by side: each on its own connections, all their requests in flight.
            with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(by_archive), 16)) as pool:
                for done in [pool.submit(read, archive) for archive in by_archive]:
                    done.result()
        return found

    def read_many(self, names: Sequence[Name]) -> List[bytes]:
        """The members' bytes, in the order named: read side by side, many requests in flight
        from a server (members lying close together as one range), the GIL released while
        waiting; KeyError for a name that is not there."""
        handles = self._held()
        places = []
        for name in names:
            handle, entry = self._locate(name)
            places.append((handles.index(handle), entry))
        return self._read_places(places)

    def open(self, name: Name) -> IO[bytes]:
        """The member as a seekable read-only binary file (a :class:`MemberFile`)."""
        handle, entry = self._locate(name)
        return cast(IO[bytes], MemberFile(handle, entry, self._held))

    def extract(self, dest: Union[str, "os.PathLike[str]"] = ".",
                members: Optional[Sequence[Name]] = None) -> None:
        """Writes the members (all when `members` is None) below the folder `dest`, making the
        folders their names hold, with the rules of ``qar extract``: each folder is entered
        without following links, so nothing is written outside `dest`; a file standing at a
        member's path is replaced (one with other hard links is removed first, so that they
        keep their bytes), never written through, and a link, folder, FIFO, socket or device
        there is refused (OSError), never waited on; the archive itself is never written over.
        A name that cannot be a path there raises qar.Error. Where the archive has a trailer,
        each member is checked before its file is written (a mismatch raises
        DamagedArchiveError and writes nothing at its name) and gets its recorded mode (less the
        umask, never the set-user or set-group bits) and time; extracting everything makes the
        recorded folders too, empty ones included, with theirs."""
        os.makedirs(dest, exist_ok=True)
        wanted: List[Name] = list(self.names()) if members is None else list(members)
        protected: Set[Tuple[int, int]] = set()
        for source in self._sources:
            if isinstance(source, (str, bytes, os.PathLike)) and not _is_url(source):
                try:
                    found = os.stat(source)
                    protected.add((found.st_dev, found.st_ino))
                except OSError:
                    pass
        mask = os.umask(0o022)
        os.umask(mask)
        bits = 0o1777 & ~mask
        root = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in wanted:
                handle, entry = self._locate(name)
                data = handle.read(entry)
                _, mode, seconds, nanoseconds = handle.attributes(entry)
                _write_below(root, _name_bytes(name), data, protected,
                             (mode & bits, seconds * 1_000_000_000 + nanoseconds) if mode else None)
            if members is None:
                for handle in self._held():
                    # The deepest first: a folder's time is set after what it holds was written.
                    for name, mode, seconds, nanoseconds in reversed(handle.folders()):
                        _restore_folder(root, name, mode & bits,
                                        seconds * 1_000_000_000 + nanoseconds)
        finally:
            os.close(root)

    def extractall(self, path: Union[str, "os.PathLike[str]"] = ".",
                   members: Optional[Sequence[Name]] = None) -> None:
        """As :meth:`extract` (zipfile's spelling)."""
        self.extract(path, members)

    def verify(self, notes: bool = False) -> List[Finding]:
        """The layout's faults (overlaps, gaps, names out of order...), of every archive: an
        empty list for a sound archive; with `notes`, the notes too (shared bytes, names only
        Windows refuses), each marked. Where an archive has a trailer, every member's bytes and
        the index are checked against their CRC-32C too ("bytes that do not match their
        checksum")."""
        handles = self._held()
        found = [Finding(*f, note=f[0] in _NOTES, archive=os.fsdecode(cast(Any, _shown(source)))
                         if isinstance(source, (str, bytes, os.PathLike)) else "")
                 for source, handle in zip(self._opened_as, handles) for f in handle.verify()]
        return found if notes else [f for f in found if not f.note]

    def testzip(self) -> Optional[str]:
        """The name of the first member that :meth:`verify` finds a fault with (its checksum's
        among them), else None (zipfile's spelling)."""
        for handle in self._held():
            for kind, entry, _, _, _ in handle.verify():
                if entry >= 0 and kind not in _NOTES:
                    return os.fsdecode(handle.entry(entry)[0])
        return None

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        shown = [_shown(s) for s in self._sources]
        return f"<qar.Archive {shown!r} {state}>"


_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_EXISTING = os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


def _refuse(code: int, name: bytes) -> OSError:
    return OSError(code, os.strerror(code), os.fsdecode(name))


def _refusal_for(mode: int) -> int:
    """The error a path of this kind is refused with, 0 for a regular file."""
    if stat.S_ISREG(mode):
        return 0
    if stat.S_ISLNK(mode):
        return errno.ELOOP
    if stat.S_ISDIR(mode):
        return errno.EISDIR
    return errno.ENXIO  # a FIFO, a socket or a device: what an open that does not wait says


def _open_member_file(folder: int, part: bytes, name: bytes,
                      protected: Set[Tuple[int, int]]) -> int:
    """A file in `folder` that holds nothing yet, for the member `name`: created new where
    nothing stands; a regular file with other names removed first (they keep their bytes); one
    with no other name cut once its open descriptor is seen to be the file looked at."""
    for _ in range(4):
        try:
            return os.open(part, _NEW, 0o644, dir_fd=folder)
        except FileExistsError:
            pass
        try:
            looked = os.stat(part, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            continue
        if _refusal_for(looked.st_mode):
            raise _refuse(_refusal_for(looked.st_mode), name)
        if (looked.st_dev, looked.st_ino) in protected:
            raise Error(f"{os.fsdecode(name)!r}: the archive itself stands at its path")
        if looked.st_nlink > 1:
            try:
                os.unlink(part, dir_fd=folder)
            except FileNotFoundError:
                pass
            continue
        try:
            descriptor = os.open(part, _EXISTING, dir_fd=folder)
        except FileNotFoundError:
            continue
        opened = os.fstat(descriptor)
        if stat.S_ISREG(opened.st_mode) and opened.st_nlink == 1 and \
                (opened.st_dev, opened.st_ino) == (looked.st_dev, looked.st_ino):
            os.ftruncate(descriptor, 0)
            return descriptor
        os.close(descriptor)
    raise _refuse(errno.EAGAIN, name)


def _path_parts(name: bytes) -> List[bytes]:
    parts = name.split(b"/")
    if any(p in (b"", b".", b"..") or b"\0" in p or len(p) > 255 for p in parts):
        raise Error(f"{os.fsdecode(name)!r}: a name that cannot be a path below the destination")
    return parts


def _enter_folders(root: int, parts: Sequence[bytes], opened: List[int]) -> int:
    """Makes and enters the folders `parts` below `root`, never through a link; the last one's
    descriptor (each one's kept in `opened`, for the caller to close)."""
    folder = root
    for part in parts:
        try:
            os.mkdir(part, dir_fd=folder)
        except FileExistsError:
            pass
        folder = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
        opened.append(folder)
    return folder


def _write_below(root: int, name: bytes, data: bytes, protected: Set[Tuple[int, int]],
                 attributes: Optional[Tuple[int, int]] = None) -> None:
    """Writes member `name` below `root`; `attributes`, when given, are the mode and the time
    (in nanoseconds) its file gets."""
    parts = _path_parts(name)
    opened: List[int] = []
    try:
        folder = _enter_folders(root, parts[:-1], opened)
        out = _open_member_file(folder, parts[-1], name, protected)
        with io.FileIO(out, "wb") as f:
            f.write(data)
            if attributes is not None:
                os.fchmod(f.fileno(), attributes[0])
                os.utime(f.fileno(), ns=(attributes[1], attributes[1]))
    finally:
        for descriptor in opened:
            os.close(descriptor)


def _restore_folder(root: int, name: bytes, mode: int, time_ns: int) -> None:
    """Makes the folder `name` below `root` (never through a link), then gives it `mode` and
    the time."""
    opened: List[int] = []
    try:
        folder = _enter_folders(root, _path_parts(name), opened)
        os.fchmod(folder, mode)
        os.utime(folder, ns=(time_ns, time_ns))
    finally:
        for descriptor in opened:
            os.close(descriptor)


class MemberFile(io.RawIOBase):
    """One member as a seekable, read-only binary file: :meth:`readinto` reads straight from
    the archive into the caller's buffer."""

    def __init__(self, handle: _qar.Archive, entry: int, held: object = None) -> None:
        super().__init__()
        self._handle = handle
        self._entry = entry
        self._size = handle.entry(entry)[2]
        self._position = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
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
         timeout: Optional[float] = None, anonymous: bool = False,
         connections: Optional[int] = None, check: bool = True) -> Archive:
    """Opens an archive: a path, an ``http://``, ``https://`` or ``s3://`` URL, an open file's
    descriptor, or a list of them read as one. ``s3://BUCKET/PREFIX/`` and a key holding ``*``
    (``s3://BUCKET/train/shard-*.qar``) stand for every archive the store lists there, a folder
    named with a ``/`` at its end and a path holding ``*``, ``?`` or ``[`` for the files they
    match, in the order of their names. `cafile` names CA certificates for HTTPS; `timeout`
    bounds making a connection and a stalled reply, in seconds; `anonymous` asks a public
    bucket for its objects without signing the requests. A read of 16 MiB or more from a server
    is split into parts of 8 MiB fetched side by side on up to `connections` connections (8 by
    default, 1 to 16). Where an archive ends with a trailer, every member read whole (`read`,
    `read_many`, `extract`, the data sets) is checked against its CRC-32C, and bytes that do not
    match raise :class:`DamagedArchiveError` naming the archive and the member; `check=False`
    reads without the checks."""
    return Archive(source, cafile=cafile, timeout=timeout, anonymous=anonymous, check=check,
                   connections=connections)


class Writer:
    """An archive being written: members added, then committed when the ``with`` block ends
    cleanly (or by :meth:`commit`), abandoned when it raises (or by :meth:`abandon`). At a path
    the archive appears only when whole; what stood there stays until then."""

    def __init__(self, target: Union[str, "os.PathLike[str]", IO[bytes]], *,
                 jobs: Optional[int] = None, trailer: bool = True) -> None:
        if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
            raise ValueError("jobs must be 1 or more")
        self._copy_to: Optional[IO[bytes]] = None
        self._spool: Optional[IO[bytes]] = None
        if isinstance(target, str) and target == "-":
            sys.stdout.flush()
            self._writer = _qar.create_fd(sys.stdout.buffer.fileno() if hasattr(sys.stdout, "buffer")
                                          else sys.stdout.fileno())
        elif isinstance(target, str) and target.startswith("s3://"):
            self._writer = _qar.create_url(target)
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
        self._writer.set_threads(jobs if jobs is not None else _processors())
        self._writer.set_trailer(bool(trailer))
        self._done = False

    def add_file(self, name: Name, path: Union[str, "os.PathLike[str]"]) -> None:
        """Adds the regular file at `path` as member `name`; its bytes are read at the commit."""
        self._writer.add_path(_name_bytes(name), path)

    def add_bytes(self, name: Name, data: bytes) -> None:
        """Adds `data` (copied now) as member `name` (no mode or time recorded for it)."""
        self._writer.add_bytes(_name_bytes(name), data)

    def add_folder(self, name: Name, mode: int = 0o755, mtime: Optional[float] = None) -> None:
        """Records the folder `name` in the trailer, so that an extraction makes it even when
        empty, with `mode` and `mtime` (seconds since 1970; default now)."""
        ns = time.time_ns() if mtime is None else int(mtime * 1_000_000_000)
        self._writer.add_folder(_name_bytes(name), mode, ns // 1_000_000_000, ns % 1_000_000_000)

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

    def close(self) -> None:
        """Commits the archive, as a file's close writes it (nothing when done already)."""
        if not self._done:
            self.commit()

    def __del__(self) -> None:
        if not getattr(self, "_done", True):
            warnings.warn(f"unclosed archive writer {self!r}: abandoned", ResourceWarning,
                          source=self)
            self.abandon()

    def _release(self) -> None:
        self._writer.close()
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if self._done:
            return
        if kind is None:
            self.commit()
        else:
            self.abandon()


def _processors() -> int:
    """The processors this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def create(target: Union[str, "os.PathLike[str]", IO[bytes]], *,
           jobs: Optional[int] = None, trailer: bool = True) -> Writer:
    """Starts an archive at a path, at an s3://BUCKET/KEY object (put whole at the commit, with
    the credentials qar.open finds), onto a binary file object, or onto standard output ("-").
    At the commit, `jobs` threads (default: one a processor) read the small files added by path
    ahead of the writing; the archive's bytes are the same whatever their number. The archive
    ends with a trailer (each member's CRC-32C, a file's mode and time, the folders added),
    which readers of the plain format never look at; `trailer=False` writes the plain
    format's bytes alone."""
    return Writer(target, jobs=jobs, trailer=trailer)
