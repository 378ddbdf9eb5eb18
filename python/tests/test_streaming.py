"""qar.StreamingDataset: every member once per epoch (in order, shuffled, by blocks), a new order
each epoch, split without overlap across ranks and DataLoader workers (fork and spawn), a resumed
run equal to an unbroken one, bytes equal to the source, from a file and from a web server; and
`import qar` imports no torch."""
import os
import subprocess
import sys
from collections import Counter

import pytest

import qar


@pytest.fixture
def members(tmp_path):
    found = {f"s{k:04d}": os.urandom(500 + k % 300) for k in range(301)}
    with qar.create(tmp_path / "a.qar") as writer:
        for name, data in found.items():
            writer.add_bytes(name, data)
    return tmp_path / "a.qar", found


def test_import_qar_imports_no_torch():
    done = subprocess.run([sys.executable, "-c", "import sys, qar; print('torch' in sys.modules)"],
                          capture_output=True, text=True, check=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.stdout == "False\n"


def test_every_member_once_each_epoch_in_a_new_order(members, web_server):
    path, found = members
    for source in (str(path), web_server(path.parent) + "/a.qar"):
        in_order = qar.StreamingDataset(source, world_size=1, rank=0)
        assert [name for name, _ in in_order] == sorted(found)
        shuffled = qar.StreamingDataset(source, shuffle=True, seed=7, batch=16, world_size=1,
                                        rank=0)
        first = list(shuffled)
        second = list(shuffled)  # (the next epoch, counted)
        for epoch in (first, second):
            assert dict(epoch) == found and len(epoch) == len(found)
        assert [n for n, _ in first] != [n for n, _ in second]
        shuffled.set_epoch(0)
        assert list(shuffled) == first
        blocks = qar.StreamingDataset(source, shuffle=True, block_size=8192, world_size=1, rank=0,
                                      transform=lambda name, data: (name, len(data)))
        assert sorted(blocks) == sorted((n, len(d)) for n, d in found.items())


@pytest.mark.parametrize("drop_last", [False, True])
def test_ranks_split_without_overlap(members, drop_last):
    path, found = members
    taken = [list(qar.StreamingDataset(str(path), shuffle=True, seed=3, rank=r, world_size=2,
                                       drop_last=drop_last)) for r in (0, 1)]
    assert len(taken[0]) == len(taken[1]) == len(qar.StreamingDataset(
        str(path), rank=0, world_size=2, drop_last=drop_last))
    counts = Counter(name for rank in taken for name, _ in rank)
    # 301 members on 2 ranks: one padded (repeated) or dropped.
    if drop_last:
        assert len(counts) == 300 and set(counts.values()) == {1}
    else:
        assert set(counts) == set(found) and sorted(counts.values()).count(2) == 1


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_data_loader_workers_take_every_member_once(members, start):
    torch = pytest.importorskip("torch")
    path, found = members
    dataset = qar.StreamingDataset(str(path), shuffle=True, seed=5, rank=0, world_size=1)
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2,
                                         multiprocessing_context=start)
    seen = [(name, bytes(data)) for name, data in loader]
    assert len(seen) == len(found) and dict(seen) == found


def test_a_resumed_run_gives_what_an_unbroken_one_would(members):
    path, _ = members
    unbroken = qar.StreamingDataset(str(path), shuffle=True, seed=9, rank=0, world_size=1)
    unbroken.set_epoch(4)
    whole = list(unbroken)
    interrupted = qar.StreamingDataset(str(path), shuffle=True, seed=9, rank=0, world_size=1)
    interrupted.set_epoch(4)
    iterator = iter(interrupted)
    head = [next(iterator) for _ in range(37)]
    state = interrupted.state_dict()
    assert len(repr(state)) < 1024
    iterator.close()  # (the consumer stops early: its reads end with it)
    resumed = qar.StreamingDataset(str(path), shuffle=True, seed=0, rank=0, world_size=1)
    resumed.load_state_dict(state)
    assert head + list(resumed) == whole


def test_each_rank_reads_its_blocks_as_one_range_each(tmp_path, web_server):
    (tmp_path / "www").mkdir()
    found = {f"b{k:04d}": os.urandom(20000) for k in range(200)}
    with qar.create(tmp_path / "www" / "a.qar") as writer:
        for name, data in found.items():
            writer.add_bytes(name, data)
    url = web_server(tmp_path / "www") + "/a.qar"
    log = tmp_path / "nginx0" / "access.log"
    taken = []
    for rank in (0, 1):
        dataset = qar.StreamingDataset(url, shuffle=True, seed=5, block_size=100000, rank=rank,
                                       world_size=2)
        list(dataset)  # (opens the archive: its requests are not counted)
        log.write_text("")
        items = list(dataset)
        taken.extend(items)
        sent = [int(line.split('"')[2].split()[1]) for line in log.read_text().splitlines()]
        # 100 members in blocks of 5: 20 blocks, each one range (or less: neighbours in a group
        # join), the one at the rank's edge cut in two; no byte of the other rank's members asked
        # for (those in the first reply's bytes cost no request).
        assert len(sent) <= 21
        assert sum(sent) <= sum(len(data) for _, data in items)
    assert sorted(taken) == sorted(found.items())
