"""Reading sets of qar archives on a Dask cluster: one partition per archive, so that each worker
opens its archives itself (from its disk, a shared file system or a web server) and member bytes
go only from the archive to the worker that reads them; the task graph carries the sources."""
from __future__ import annotations

import os
from typing import Any, List, Sequence, Tuple


def _read_archive(sources: List[Any]) -> List[Tuple[str, bytes]]:
    from . import Archive
    members: List[Tuple[str, bytes]] = []
    batch = 1024
    for source in sources:
        with Archive(source) as archive:
            names, places = archive._table()
            # (Read side by side, a batch at a time: from a server, many ranges in flight.)
            for start in range(0, len(names), batch):
                found = archive._read_places(places[start:start + batch])
                members.extend((os.fsdecode(raw), data)
                               for raw, data in zip(names[start:start + batch], found))
    return members


def read_members(sources: Sequence[Any]) -> Any:
    """A Dask bag of ``(name, bytes)``, partitioned by archive: each of `sources` (paths or URLs)
    is one partition, read whole by the worker that computes it. A prefix or pattern of an object
    store (``s3://BUCKET/train/``, ``s3://BUCKET/train/shard-*.qar``) or a local pattern stands
    for the archives it names, listed here, each a partition."""
    import dask.bag

    from . import _expanded
    archives = _expanded(list(sources), None, None, False)
    return dask.bag.from_sequence(archives, npartitions=len(archives)).map_partitions(
        _read_archive)
