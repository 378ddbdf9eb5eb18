"""qar.Dataset for training loops, with PyTorch's DataLoader (fork and spawn workers), and
qar.dask.read_members on a local Dask cluster of worker processes."""
import os
import pickle

import pytest

import qar
from conftest import computed_by_two_worker_processes, every_item_once


@pytest.fixture
def shards(tmp_path):
    """8 archives of 50 members each, and every member's bytes by name."""
    members = {}
    paths = []
    for shard in range(8):
        path = tmp_path / f"shard-{shard}.qar"
        with qar.create(path) as writer:
            for k in range(50):
                name = f"s{shard}/m{k:03d}"
                data = os.urandom(k * 7 % 300)
                writer.add_bytes(name, data)
                members[name] = data
        paths.append(str(path))
    return paths, members


def test_items_are_members_in_name_order(shards):
    paths, members = shards
    dataset = qar.Dataset(paths)
    assert len(dataset) == len(members)
    ordered = sorted(members)
    assert [dataset[i][0] for i in range(len(dataset))] == ordered
    assert dataset[5] == (ordered[5], members[ordered[5]])
    assert dataset[-1][0] == ordered[-1]
    assert dataset.get("s3/m007") == ("s3/m007", members["s3/m007"])
    with pytest.raises(IndexError):
        dataset[len(members)]
    sized = qar.Dataset(paths, transform=lambda name, data: (name, len(data)))
    assert sized[5] == (ordered[5], len(members[ordered[5]]))
    assert pickle.loads(pickle.dumps(dataset))[7] == dataset[7]


def as_list(batch):
    """Items as they come (a module-level function: spawned workers unpickle it)."""
    return batch


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_torch_data_loader_with_workers_sees_every_member_once(shards, start):
    torch = pytest.importorskip("torch")
    paths, members = shards
    loader = torch.utils.data.DataLoader(qar.Dataset(paths), batch_size=16, num_workers=2,
                                         multiprocessing_context=start,
                                         collate_fn=as_list)
    assert every_item_once(loader) == members


def test_dask_workers_read_every_archive_once(shards):
    pytest.importorskip("dask.bag")
    pytest.importorskip("distributed")
    paths, members = shards
    import qar.dask
    bag = qar.dask.read_members(paths)
    assert bag.npartitions == len(paths)
    read = computed_by_two_worker_processes(bag)
    assert sorted(name for name, _ in read) == sorted(members)
    assert dict(read) == members
