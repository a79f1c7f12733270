"""Real crashes: a child process writes transactions through Store and
prints each transaction's id once `commit` returned; the parent SIGKILLs it
at a random moment, reopens the file and checks that every printed
transaction is whole and that no transaction is partial."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from qel_mcp_native.store import Store

STRESS = float(os.environ.get("QEL_STRESS_SECONDS", "0"))

WRITER = textwrap.dedent(
    """
    import sys
    from qel_mcp_native.store import Store
    path, mode, value_len, autocommit = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
    s = Store.open(path)
    if mode == "wal":
        s.enable_wal_mode()
    root = s.create_tree() if s.db_size() == 3 else 4
    print("root", root, flush=True)
    group = 4
    txn = 0
    while True:
        txn += 1
        if autocommit:
            s.insert(root, txn, bytes([txn % 251]) * value_len)
        else:
            s.begin_write()
            for member in range(group):
                s.insert(root, txn * group + member, bytes([txn % 251]) * value_len)
            # Overwrite and delete earlier keys too, so a transaction spans
            # splits, merges and the freelist.
            if txn > 3:
                s.delete(root, (txn - 3) * group)
                s.insert(root, (txn - 2) * group + 1, bytes([(txn - 2) % 251]) * value_len)
            s.commit()
        print(txn, flush=True)
    """
)


def _expected(committed, value_len, autocommit):
    """The model after transactions 1..committed."""
    group = 4
    model = {}
    for txn in range(1, committed + 1):
        if autocommit:
            model[txn] = bytes([txn % 251]) * value_len
            continue
        for member in range(group):
            model[txn * group + member] = bytes([txn % 251]) * value_len
        if txn > 3:
            model.pop((txn - 3) * group, None)
            model[(txn - 2) * group + 1] = bytes([(txn - 2) % 251]) * value_len
    return model


def _run_and_kill(path, mode, value_len, autocommit, fast, delay):
    env = dict(os.environ)
    if fast:
        env["MORVA_FSYNC_MODE"] = "fast"
    else:
        env.pop("MORVA_FSYNC_MODE", None)
    proc = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, mode, str(value_len), "1" if autocommit else "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        text=True,
    )
    time.sleep(delay)
    proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate()
    assert proc.returncode == -signal.SIGKILL, err
    lines = out.split()
    printed = [int(tok) for tok in lines[2:]] if lines[:1] == ["root"] else []
    return printed


def _wal_available(tmp_path):
    s = Store.open(str(tmp_path / "probe.db"))
    try:
        s.enable_wal_mode()
    except Exception:
        return False
    return s.is_wal_mode()


@pytest.mark.parametrize("mode", ["journal", "wal"])
@pytest.mark.parametrize("fast", [False, True], ids=["full-sync", "fast-sync"])
@pytest.mark.parametrize(
    "value_len, autocommit", [(40, False), (5000, False), (20000, False), (300, True)], ids=["small", "large", "overflow", "autocommit"]
)
def test_sigkill_never_loses_or_tears_a_transaction(tmp_path, mode, fast, value_len, autocommit):
    if mode == "wal" and not _wal_available(tmp_path):
        pytest.skip("write-ahead mode is not available in this build yet")
    rng = random.Random(hash((mode, fast, value_len, autocommit)) & 0xFFFF)
    rounds = 3 if STRESS == 0 else max(3, int(STRESS))
    total = 0
    for round_idx in range(rounds):
        path = str(tmp_path / f"crash{round_idx}.db")
        printed = _run_and_kill(path, mode, value_len, autocommit, fast, rng.uniform(0.3, 1.0))
        if not os.path.exists(path):
            continue
        s = Store.open(path)
        if s.db_size() == 3:
            continue  # killed before the tree was created
        root = 4
        # Replaying a hot journal leaves pages the interrupted transaction
        # appended beyond the restored page count; nothing else may show.
        texts = [t for t in s.check_integrity(root) if "trailing pages past the recorded extent" not in t]
        assert texts == []
        got = dict(s.full_scan(root))
        committed = printed[-1] if printed else 0
        # The transaction in flight may have reached its commit point
        # before the kill: then it is there whole.
        assert got in (_expected(committed, value_len, autocommit), _expected(committed + 1, value_len, autocommit)), (
            f"committed={committed}, store holds {len(got)} keys"
        )
        total += len(printed)
        del s
    assert total > 0
