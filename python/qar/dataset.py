"""A map-style data set over qar archives, for training loops: item i is the i-th member in name
order. It opens its archives when it is made, once: it pickles with their indexes and
validators, so that the workers a DataLoader starts by spawn open them without a request, and
workers started by fork use the parent's open archive (each process makes its own connections)."""
from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union, cast

if TYPE_CHECKING:
    from . import Archive

Item = Tuple[str, bytes]


class Dataset:
    """``Dataset(sources, transform=None, *, anonymous=False)``: ``len(d)`` members; ``d[i]`` is ``(name, bytes)``
    of the i-th member in name order across the archives (the first archive that holds a name
    gives its member), or ``transform(name, bytes)``; ``d.get(name)`` by name. Usable as a
    map-style data set by PyTorch's DataLoader, with worker processes, without importing torch."""

    def __init__(self, sources: Union[str, Sequence[Any]],
                 transform: Optional[Callable[[str, bytes], Any]] = None, *,
                 anonymous: bool = False) -> None:
        self.sources = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else list(sources)
        self.transform = transform
        self.anonymous = anonymous
        self._archive: Optional["Archive"] = None
        # (Opened here, before a DataLoader forks or pickles it: its workers then ask for no
        # index again.)
        self._opened()

    def _opened(self) -> "Archive":
        # (An archive opened before a fork serves the children too: see qar.Archive.)
        if self._archive is None:
            from . import Archive
            self._archive = Archive(self.sources, anonymous=self.anonymous)
        return self._archive

    def __getstate__(self) -> Dict[str, Any]:
        return {"sources": self.sources, "transform": self.transform, "anonymous": self.anonymous,
                "archive": self._archive}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.sources = state["sources"]
        self.transform = state["transform"]
        self.anonymous = state.get("anonymous", False)
        self._archive = state.get("archive")

    def __len__(self) -> int:
        return len(self._opened())

    def __getitem__(self, index: Union[int, slice, Sequence[int]]) -> Any:
        """Item `index` (counted from the end when negative); for a slice or a list of indexes,
        a list of the items, their members read side by side in one call per archive."""
        archive = self._opened()
        names, _ = archive._table()
        if isinstance(index, slice):
            return self.__getitems__(list(range(*index.indices(len(names)))))
        if isinstance(index, (list, tuple)):
            return self.__getitems__(index)
        # (One item on its own reads as a reader in order does: items read one after another
        # go on one request.)
        position = operator.index(cast(int, index))
        if position < 0:
            position += len(names)
        if not 0 <= position < len(names):
            raise IndexError("qar.Dataset index out of range")
        name = os.fsdecode(names[position])
        data = archive._read_at(archive._table()[1][position])
        return self.transform(name, data) if self.transform is not None else (name, data)

    def __getitems__(self, indexes: Sequence[int]) -> List[Any]:
        """The items of a batch, as PyTorch 2's DataLoader asks for them: their members read
        side by side (many requests in flight from a server), in the order given."""
        archive = self._opened()
        names, places = archive._table()
        positions = []
        for index in indexes:
            position = operator.index(index)
            if position < 0:
                position += len(names)
            if not 0 <= position < len(names):
                raise IndexError("qar.Dataset index out of range")
            positions.append(position)
        found = archive._read_places([places[p] for p in positions])
        items = []
        for position, data in zip(positions, found):
            name = os.fsdecode(names[position])
            items.append(self.transform(name, data) if self.transform is not None else (name, data))
        return items

    def get(self, name: Union[str, bytes]) -> Any:
        data = self._opened().read(name)
        shown = os.fsdecode(name) if isinstance(name, bytes) else name
        return self.transform(shown, data) if self.transform is not None else (shown, data)

    def names(self) -> List[str]:
        return self._opened().names()
