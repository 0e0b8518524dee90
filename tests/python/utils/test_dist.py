import datetime
import json
import pickle
import socket
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.distributed as tdist

from ombrin_lintra.utils import dist
from ombrin_lintra.utils.dist import DistInfo

from procenv import child_env, torchrun_rendezvous

LAUNCH_TIMEOUT_S = 60


# ---------------------------------------------------------------- DistInfo


def test_distinfo_defaults_positional_keyword_and_unconverted():
    d = DistInfo()
    assert (d.rank, d.local_rank, d.world_size) == (0, 0, 1)
    assert d.is_main is True and d.enabled is False

    p = DistInfo(5)
    assert (p.rank, p.local_rank, p.world_size, p.is_main, p.enabled) == (5, 0, 1, False, False)

    k = DistInfo(world_size=4, rank=3)
    assert (k.rank, k.local_rank, k.world_size, k.is_main, k.enabled) == (3, 0, 4, False, True)

    raw = DistInfo("3", None, 2.5)
    assert raw.rank == "3" and raw.local_rank is None and raw.world_size == 2.5


@pytest.mark.parametrize("name", ["rank", "local_rank", "world_size", "is_main", "enabled"])
def test_distinfo_refuses_assignment_and_deletion(name):
    d = DistInfo(1, 2, 3)
    with pytest.raises(AttributeError):
        setattr(d, name, 7)
    with pytest.raises(AttributeError):
        delattr(d, name)
    assert (d.rank, d.local_rank, d.world_size) == (1, 2, 3)


def test_distinfo_frozen_message():
    with pytest.raises(AttributeError, match="cannot assign to field 'rank'"):
        DistInfo().rank = 1


def test_distinfo_value_semantics_text_and_pickle():
    a, b = DistInfo(1, 0, 2), DistInfo(rank=1, local_rank=0, world_size=2)
    assert a == b and hash(a) == hash(b)
    assert a != DistInfo(0, 1, 2)
    assert {a: "x"}[b] == "x"
    assert a != (1, 0, 2)
    assert repr(DistInfo()) == "DistInfo(rank=0, local_rank=0, world_size=1)"
    assert str(DistInfo(3, 1, 4)) == "DistInfo(rank=3, local_rank=1, world_size=4)"
    assert type(a).__module__ == "ombrin_lintra.utils.dist"
    restored = pickle.loads(pickle.dumps(a))
    assert type(restored) is DistInfo and restored == a


# ------------------------------------------------------ setup_distributed


@pytest.fixture
def calls(monkeypatch):
    """Records what setup_distributed asks of torch; no real group is created."""
    log = []
    monkeypatch.setattr(tdist, "is_initialized", lambda: log.append("is_initialized") or False)
    monkeypatch.setattr(tdist, "init_process_group", lambda *a, **k: log.append(("init", a, k)))
    monkeypatch.setattr(torch.cuda, "set_device", lambda i: log.append(("set_device", i)))
    monkeypatch.setattr(tdist, "TCPStore", lambda *a, **k: None)  # a store that takes libuv
    for var in ("WORLD_SIZE", "RANK", "LOCAL_RANK"):
        monkeypatch.delenv(var, raising=False)
    return log


@pytest.mark.parametrize(
    "env",
    [
        {},
        {"RANK": "x", "LOCAL_RANK": "y"},
        {"WORLD_SIZE": "0"},
        {"WORLD_SIZE": "1", "RANK": "5"},
        {"WORLD_SIZE": "-3"},
        {"WORLD_SIZE": " +1 "},
    ],
)
def test_single_process_environment_gives_default_record(calls, monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert dist.setup_distributed() == DistInfo()
    assert calls == []


@pytest.mark.parametrize(
    "env, error, text",
    [
        ({"WORLD_SIZE": "2"}, KeyError, "'RANK'"),
        ({"WORLD_SIZE": "two"}, ValueError, "invalid literal for int() with base 10: 'two'"),
        ({"WORLD_SIZE": "2.0", "RANK": "0"}, ValueError, "'2.0'"),
        ({"WORLD_SIZE": "2", "RANK": "one"}, ValueError, "'one'"),
        ({"WORLD_SIZE": "2", "RANK": "1", "LOCAL_RANK": ""}, ValueError, "''"),
    ],
)
def test_bad_environment_fails_before_any_group(calls, monkeypatch, env, error, text):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(error) as info:
        dist.setup_distributed()
    assert text in str(info.value)
    assert calls == []


@pytest.mark.parametrize("cuda, nccl, backend", [(True, True, "nccl"), (True, False, "gloo"),
                                                 (False, True, "gloo")])
def test_group_creation_backend_device_and_timeout(calls, monkeypatch, cuda, nccl, backend):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(tdist, "is_nccl_available", lambda: calls.append("nccl?") or nccl)
    monkeypatch.setenv("WORLD_SIZE", "4")
    monkeypatch.setenv("RANK", " 3")
    info = dist.setup_distributed(timeout_s=7)
    assert info == DistInfo(3, 3, 4) and info.is_main is False and info.enabled is True
    init = ("init", (backend,), {"timeout": datetime.timedelta(seconds=7)})
    expected = ["is_initialized"]
    expected += ["nccl?", ("set_device", 3)] if cuda else []
    assert calls == expected + [init]


def test_default_timeout_and_local_rank_from_environment(calls, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setenv("WORLD_SIZE", "3")
    monkeypatch.setenv("RANK", "2")
    monkeypatch.setenv("LOCAL_RANK", "0")
    assert dist.setup_distributed() == DistInfo(2, 0, 3)
    assert calls[-1] == ("init", ("gloo",), {"timeout": datetime.timedelta(minutes=30)})


def _store_refusing(error):
    def store(*args, **kwargs):
        raise error
    return store


@pytest.mark.parametrize("store, init_kwargs", [
    # A build without libuv refuses the store that the env:// rendezvous asks for by default.
    (_store_refusing(RuntimeError("use_libuv was requested but PyTorch was build without libuv")),
     {"init_method": "env://?use_libuv=0"}),
    # A PyTorch that predates the keyword has the classic store only.
    (_store_refusing(TypeError("incompatible constructor arguments")), {}),
])
def test_group_creation_without_libuv_asks_for_the_classic_store(calls, monkeypatch, store, init_kwargs):
    asked = []
    monkeypatch.setattr(tdist, "TCPStore", lambda *a, **k: asked.append((a, k)) or store(*a, **k))
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setenv("WORLD_SIZE", "2")
    monkeypatch.setenv("RANK", "1")
    assert dist.setup_distributed(timeout_s=5) == DistInfo(1, 1, 2)
    assert calls[-1] == ("init", ("gloo",), dict(init_kwargs, timeout=datetime.timedelta(seconds=5)))
    [(args, kwargs)] = asked
    assert args[:4] == ("127.0.0.1", 0, 1, True) and kwargs["use_libuv"] is True
    assert kwargs["wait_for_workers"] is False


def test_existing_group_is_reused_without_device_selection(calls, monkeypatch):
    monkeypatch.setattr(tdist, "is_initialized", lambda: True)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setenv("WORLD_SIZE", "2")
    monkeypatch.setenv("RANK", "1")
    assert dist.setup_distributed() == DistInfo(1, 1, 2)
    assert calls == []


# --------------------------------------------------------- without a group


def test_collectives_without_group_do_nothing():
    assert not tdist.is_initialized()
    assert dist.cleanup() is None
    assert dist.barrier() is None and dist.barrier(info=DistInfo()) is None
    obj = {"k": [1]}
    assert dist.broadcast_object(obj) is obj
    assert dist.broadcast_object(obj=obj, src=1) is obj
    values = {"b": 1, "a": 2}
    out = dist.reduce_scalars(values)
    assert out is values and list(out) == ["b", "a"] and out["b"] == 1 and type(out["b"]) is int


def test_barrier_on_nccl_passes_current_device(monkeypatch):
    log = []
    monkeypatch.setattr(tdist, "is_available", lambda: True)
    monkeypatch.setattr(tdist, "is_initialized", lambda: True)
    monkeypatch.setattr(tdist, "get_backend", lambda: "nccl")
    monkeypatch.setattr(tdist, "barrier", lambda *a, **k: log.append((a, k)))
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 2)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    dist.barrier()
    monkeypatch.setattr(tdist, "get_backend", lambda: "gloo")
    dist.barrier()
    # Without CUDA the backend is not even asked.
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setattr(tdist, "get_backend", lambda: pytest.fail("backend asked"))
    dist.barrier()
    assert log == [((), {"device_ids": [2]}), ((), {}), ((), {})]


# ------------------------------------------------------------ shard_indices


def plain_shard(order, rank, world_size):
    if world_size <= 1:
        return list(order)
    shard = order[rank::world_size]
    target = (len(order) + world_size - 1) // world_size
    i = 0
    while len(shard) < target and order:
        shard.append(order[(rank + i * world_size) % len(order)])
        i += 1
    return shard


@pytest.mark.parametrize(
    "order, world_size, expected",
    [
        (list(range(10)), 4, [[0, 4, 8], [1, 5, 9], [2, 6, 2], [3, 7, 3]]),
        ([10, 11, 12], 2, [[10, 12], [11, 11]]),
        ([7, 8], 4, [[7], [8], [7], [8]]),
        ([], 3, [[], [], []]),
    ],
)
def test_shard_examples(order, world_size, expected):
    got = [dist.shard_indices(order, r, world_size) for r in range(world_size)]
    assert got == expected


@pytest.mark.parametrize("world_size", [1, 0])
def test_shard_single_process_returns_new_full_list(world_size):
    order = [3, 1, 2]
    out = dist.shard_indices(order=order, rank=5, world_size=world_size)
    assert out == order and out is not order


def test_shard_matches_plain_rule_and_keeps_input():
    for n in range(0, 14):
        for world_size in range(2, 6):
            order = list(range(100, 100 + n))
            snapshot = list(order)
            for rank in range(-1, world_size + 1):
                expected = plain_shard(order, rank, world_size)
                assert dist.shard_indices(order, rank, world_size) == expected
                assert dist.shard_indices(tuple(order), rank, world_size) == expected
            assert order == snapshot


# ----------------------------------------------------- real process groups


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


WORKER = textwrap.dedent(
    """
    import json, sys
    import torch
    import torch.distributed as tdist
    from ombrin_lintra.utils import dist

    info = dist.setup_distributed(timeout_s=30)
    out = {"info": [info.rank, info.local_rank, info.world_size, info.is_main, info.enabled]}
    out["again_equal"] = dist.setup_distributed(timeout_s=30) == info
    out["backend"] = tdist.get_backend()
    dist.barrier(info)

    mine = {"from": info.rank}
    got = dist.broadcast_object(mine)
    out["b0"], out["b0_is_own"] = got, got is mine
    out["b1"] = dist.broadcast_object(obj=["r", info.rank], src=1)
    out["b_info"] = repr(dist.broadcast_object(info, src=1))

    values = {"b": 1, "a": 3} if info.rank == 0 else {"a": 5, "b": torch.tensor(3)}
    reduced = dist.reduce_scalars(values)
    out["reduced"] = [[k, v, type(v).__name__] for k, v in reduced.items()]
    out["empty"] = dist.reduce_scalars({})
    try:
        dist.reduce_scalars({"a": "x"})
    except ValueError:
        out["bad"] = "ValueError"
    out["after_bad"] = dist.reduce_scalars({"z": float(info.rank)})

    dist.cleanup()
    out["after_cleanup"] = tdist.is_initialized()
    dist.cleanup()
    print(json.dumps(out))
    """
)


def run_ranks(tmp_path, world_size=2):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    port = str(free_port())
    procs = [
        subprocess.Popen(
            [sys.executable, str(script)],
            env=child_env(WORLD_SIZE=str(world_size), RANK=str(r), LOCAL_RANK=str(r),
                          MASTER_ADDR="127.0.0.1", MASTER_PORT=port),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for r in range(world_size)
    ]
    results = []
    try:
        for p in procs:
            out, err = p.communicate(timeout=LAUNCH_TIMEOUT_S)
            assert p.returncode == 0, err
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


def test_two_ranks_on_gloo(tmp_path):
    r0, r1 = run_ranks(tmp_path)
    assert r0["info"] == [0, 0, 2, True, True]
    assert r1["info"] == [1, 1, 2, False, True]
    for r in (r0, r1):
        assert r["again_equal"] is True
        assert r["backend"] == "gloo"
        assert r["b0"] == {"from": 0}
        assert r["b1"] == ["r", 1]
        assert r["b_info"] == "DistInfo(rank=1, local_rank=1, world_size=2)"
        assert r["reduced"] == [["a", 4.0, "float"], ["b", 2.0, "float"]]
        assert r["empty"] == {}
        assert r["bad"] == "ValueError"
        assert r["after_bad"] == {"z": 0.5}
        assert r["after_cleanup"] is False
    assert r0["b0_is_own"] is True and r1["b0_is_own"] is False


TORCHRUN_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    from ombrin_lintra.utils import dist

    info = dist.setup_distributed(timeout_s=30)
    shard = dist.shard_indices(list(range(7)), info.rank, info.world_size)
    mean = dist.reduce_scalars({"n": len(shard), "rank": info.rank})
    seed = dist.broadcast_object({"seed": 1234} if info.is_main else None)
    dist.barrier(info)
    dist.cleanup()
    result = {"rank": info.rank, "world": info.world_size, "shard": shard, "mean": mean,
              "seed": seed}
    with open(os.path.join(sys.argv[1], "rank%d.json" % info.rank), "w") as f:
        json.dump(result, f)
    """
)


def test_torchrun_standalone_two_processes(tmp_path):
    script = tmp_path / "train_like.py"
    script.write_text(TORCHRUN_SCRIPT)
    # Explicit --redirects/--tee: torch 1.13's launcher cannot parse their default "0" under
    # Python 3.11 (IntFlag no longer iterates its zero member). Results go through files.
    rendezvous, launcher_env = torchrun_rendezvous()
    cmd = [sys.executable, "-m", "torch.distributed.run", *rendezvous, "--nproc_per_node=2",
           "--monitor_interval", "0.2", "--redirects", "1", "--tee", "1", "--log_dir", str(tmp_path / "logs"),
           str(script), str(tmp_path)]
    done = subprocess.run(cmd, env=child_env(OMP_NUM_THREADS="1", **launcher_env), capture_output=True,
                          text=True, timeout=LAUNCH_TIMEOUT_S)
    assert done.returncode == 0, done.stderr
    by_rank = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert by_rank[0]["shard"] == [0, 2, 4, 6] and by_rank[1]["shard"] == [1, 3, 5, 1]
    for rank, r in enumerate(by_rank):
        assert r["rank"] == rank and r["world"] == 2
        assert r["mean"] == {"n": 4.0, "rank": 0.5}
        assert r["seed"] == {"seed": 1234}
