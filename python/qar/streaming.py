"""An iterable data set over qar archives for training loops that stream: it knows every member's
place from the indexes, so it shuffles all of them (not a buffer's worth), splits them exactly
across ranks and DataLoader workers, resumes from a few numbers, and reads what its worker takes
next side by side, many requests in flight, while the items before are used.

The class is made when first asked for (``qar.StreamingDataset``), as a subclass of PyTorch's
``IterableDataset`` where torch is at hand: ``import qar`` imports no torch."""
from __future__ import annotations

import concurrent.futures
import os
import random
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

Item = Tuple[str, bytes]


def _distributed() -> Tuple[int, int]:
    """This process's rank and the number of ranks: torch.distributed's when it is initialised,
    else RANK and WORLD_SIZE, else 0 and 1."""
    try:
        import torch.distributed as dist
        if dist.is_available() and dist.is_initialized():
            return dist.get_rank(), dist.get_world_size()
    except ImportError:
        pass
    return int(os.environ.get("RANK", "0")), int(os.environ.get("WORLD_SIZE", "1"))


def _worker() -> Tuple[int, int]:
    """This DataLoader worker's number and the number of workers (0 and 1 outside one)."""
    try:
        from torch.utils.data import get_worker_info
    except ImportError:
        return 0, 1
    info: Any = get_worker_info()  # type: ignore[no-untyped-call]
    return (int(info.id), int(info.num_workers)) if info is not None else (0, 1)


class StreamingDatasetBase:
    """``StreamingDataset(sources, transform=None, *, shuffle=False, seed=0, block_size=None,
    rank=None, world_size=None, drop_last=False, batch=256, anonymous=False)``

    Iterating gives ``(name, bytes)`` (or ``transform(name, bytes)``) for the members of the
    archives (paths, http(s) and s3:// URLs, prefixes and patterns, as :func:`qar.open` takes
    them; the first archive that holds a name gives its member):

    - ``shuffle=False``: in name order. ``shuffle=True``: a new random permutation of all the
      members each epoch, from `seed` and the epoch (:meth:`set_epoch`, else counted by the
      object each time it is iterated in this process). With ``block_size=BYTES``, neighbouring
      members of up to that many bytes form a block read as one range; the blocks are permuted,
      and the members of every 8 blocks in a row shuffled together.
    - Split across ranks (`rank`, `world_size`: torch.distributed's when initialised, else RANK
      and WORLD_SIZE) and across a DataLoader's workers, without overlap, each rank taking a
      stretch of the epoch's order in a row and each worker a stretch of its rank's (so that
      blocks, and members read in order, stay one range): with one rank, every
      member exactly once per epoch; with several, as DistributedSampler does, the order is
      padded with its first members to a multiple of the ranks (``drop_last=True``: its tail is
      dropped instead), so that every rank takes as many.
    - Each worker reads the members it takes `batch` at a time in one call (with `block_size`,
      the members of 8 blocks at a time), its archives side by side and many requests in
      flight from a server, four such reads ahead of the items it gives.
    - :meth:`state_dict` / :meth:`load_state_dict`: the epoch, the seed and the items given in
      this epoch; iterating after a load gives exactly what an unbroken run would have given from
      there (with workers, the state of each worker is its own)."""

    def __init__(self, sources: Union[str, Sequence[Any]],
                 transform: Optional[Callable[[str, bytes], Any]] = None, *,
                 shuffle: bool = False, seed: int = 0, block_size: Optional[int] = None,
                 rank: Optional[int] = None, world_size: Optional[int] = None,
                 drop_last: bool = False, batch: int = 256, anonymous: bool = False) -> None:
        from . import Archive
        self.sources = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else list(sources)
        self.transform = transform
        self.shuffle = shuffle
        self.seed = seed
        if block_size is not None and block_size < 1:
            raise ValueError("block_size takes a number of bytes, 1 or more")
        if batch < 1:
            raise ValueError("batch takes a number of members, 1 or more")
        self.block_size = block_size
        given_rank, given_world = _distributed()
        self.rank = given_rank if rank is None else rank
        self.world_size = given_world if world_size is None else world_size
        if not 0 <= self.rank < self.world_size:
            raise ValueError(f"rank {self.rank} is not one of {self.world_size} ranks")
        self.drop_last = drop_last
        self.batch = batch
        self.epoch = 0
        # Whether the next iteration takes `epoch` as it is (set, loaded, or never iterated);
        # otherwise it goes on to the next epoch.
        self._fresh = True
        self._given = 0  # items given in this epoch, by this process
        self._skip = 0   # items to pass over at the next iteration (after a load)
        self._archive = Archive(self.sources, anonymous=anonymous)

    # (Pickled for spawned workers with the open archive, which opens again without a request.)
    def __getstate__(self) -> Dict[str, Any]:
        return dict(self.__dict__)

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)

    def set_epoch(self, epoch: int) -> None:
        """The epoch whose order the next iteration gives (every rank and worker alike)."""
        self.epoch = epoch
        self._fresh = True
        self._given = 0

    def state_dict(self) -> Dict[str, int]:
        return {"epoch": self.epoch, "seed": self.seed, "given": self._given}

    def load_state_dict(self, state: Dict[str, int]) -> None:
        self.epoch = int(state["epoch"])
        self.seed = int(state["seed"])
        self._fresh = True
        self._given = self._skip = int(state["given"])

    def _members(self) -> Tuple[List[bytes], List[Tuple[int, int]]]:
        return self._archive._table()

    def _order(self, count: int) -> List[List[int]]:
        """The members of the epoch, in the order given, before the split: in groups read as one
        (every 8 blocks in a row with `block_size`; one group otherwise)."""
        if not self.shuffle:
            return [list(range(count))]
        chance = self._chance()
        if self.block_size is None:
            order = list(range(count))
            chance.shuffle(order)
            return [order]
        _, places = self._members()
        handles = self._archive._held()
        blocks: List[List[int]] = []
        size = 0
        for k in range(count):
            length = handles[places[k][0]].entry(places[k][1])[2]
            if not blocks or size + length > self.block_size:
                blocks.append([])
                size = 0
            blocks[-1].append(k)
            size += length
        chance.shuffle(blocks)
        return [[k for block in blocks[start:start + 8] for k in block]
                for start in range(0, len(blocks), 8)]

    def _chance(self, group: int = -1) -> random.Random:
        """The epoch's random numbers (for a group's mixing when `group` is one's number)."""
        return random.Random((self.seed * 1_000_003 + self.epoch) * 1_000_033 + group + 1)

    def _mine(self) -> List[Tuple[int, int]]:
        """This rank's and this worker's members of the epoch, in order, each with its group.
        Each rank, then each worker, takes a stretch of the order in a row (not every n-th
        member), so that neighbours in the order stay together: one range for a block, or for a
        run of members read in order; a block at a stretch's edge is cut in two ranges. With
        `block_size`, the members of each group of a stretch are then shuffled together."""
        names, _ = self._members()
        order = [(k, g) for g, group in enumerate(self._order(len(names))) for k in group]
        if self.world_size > 1 and order:
            if self.drop_last:
                order = order[:len(order) - len(order) % self.world_size]
            else:
                short = -len(order) % self.world_size
                order = order + (order * (short // len(order) + 1))[:short]
        each = len(order) // self.world_size if self.world_size > 1 else len(order)
        rank_order = order[self.rank * each:(self.rank + 1) * each]
        worker, workers = _worker()
        mine = rank_order[len(rank_order) * worker // workers:
                          len(rank_order) * (worker + 1) // workers]
        if self.shuffle and self.block_size is not None:
            mixed: List[Tuple[int, int]] = []
            start = 0
            while start < len(mine):
                end = start
                while end < len(mine) and mine[end][1] == mine[start][1]:
                    end += 1
                group = mine[start:end]
                self._chance(group[0][1]).shuffle(group)
                mixed.extend(group)
                start = end
            mine = mixed
        return mine

    def __len__(self) -> int:
        """This rank's members in an epoch (all of its workers together)."""
        count = len(self._members()[0])
        if self.world_size == 1:
            return count
        return count // self.world_size if self.drop_last else -(-count // self.world_size)

    def _chunks(self, mine: List[Tuple[int, int]]) -> List[List[int]]:
        """What each read takes: a group at most, and `batch` members at most outside blocks."""
        chunks: List[List[int]] = []
        group = -1
        for k, g in mine:
            if g != group or (self.block_size is None and len(chunks[-1]) >= self.batch):
                chunks.append([])
                group = g
            chunks[-1].append(k)
        return chunks

    def __iter__(self) -> Iterator[Any]:
        if not self._fresh:
            self.epoch += 1
        self._fresh = False
        mine = self._mine()[self._skip:]
        self._given = self._skip
        self._skip = 0
        names, places = self._members()
        archive = self._archive
        chunks = self._chunks(mine)
        # Reads go on ahead of the items given, `reads_ahead` at a time: each is one call that
        # reads its archives side by side, many requests in flight.
        with concurrent.futures.ThreadPoolExecutor(max_workers=reads_ahead) as ahead:
            coming = [ahead.submit(archive._read_places, [places[k] for k in chunk])
                      for chunk in chunks[:reads_ahead]]
            try:
                for n, chunk in enumerate(chunks):
                    found = coming.pop(0).result()
                    if n + reads_ahead < len(chunks):
                        coming.append(ahead.submit(archive._read_places,
                                                   [places[k] for k in chunks[n + reads_ahead]]))
                    for k, data in zip(chunk, found):
                        name = os.fsdecode(names[k])
                        self._given += 1
                        yield self.transform(name, data) if self.transform is not None \
                            else (name, data)
            finally:
                for future in coming:
                    future.cancel()


# Reads under way at once for each iterator: enough to keep a link of 20 ms a round trip busy
# with batches of 64 small members.
reads_ahead = 4


_made: Optional[type] = None


def streaming_dataset_class() -> type:
    """StreamingDataset: a subclass of torch's IterableDataset where torch is at hand."""
    global _made
    if _made is None:
        try:
            from torch.utils.data import IterableDataset
            _made = type("StreamingDataset", (StreamingDatasetBase, IterableDataset), {
                "__doc__": StreamingDatasetBase.__doc__, "__module__": "qar"})
        except ImportError:
            _made = type("StreamingDataset", (StreamingDatasetBase,), {
                "__doc__": StreamingDatasetBase.__doc__, "__module__": "qar"})
    return _made
