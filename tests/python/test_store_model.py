"""A Hypothesis state machine over Store with a dict model: inserts,
deletes, lookups, scans, transactions, checkpoints and reopening."""

import gc
import os
import shutil
import tempfile

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule  # noqa: E402

from qel_mcp_native.store import Store  # noqa: E402

keys = st.integers(min_value=-300, max_value=300) | st.integers(min_value=-(2**63), max_value=2**63 - 1)
values = st.one_of(
    st.binary(max_size=64),
    st.builds(lambda n, b: bytes([b]) * n, st.integers(1000, 5000), st.integers(0, 255)),
    st.builds(lambda n, b: bytes([b]) * n, st.integers(8158, 20000), st.integers(0, 255)),
)


class StoreMachine(RuleBasedStateMachine):
    @initialize()
    def open_store(self):
        self.dir = tempfile.mkdtemp(prefix="qel_store_model_")
        self.path = os.path.join(self.dir, "s.db")
        self.store = Store.open(self.path)
        self.root = self.store.create_tree()
        self.model = {}
        self.committed = {}
        self.in_txn = False

    def teardown(self):
        self.store = None
        gc.collect()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _settle(self):
        if not self.in_txn:
            self.committed = dict(self.model)

    @rule(key=keys, value=values)
    def insert(self, key, value):
        self.store.insert(self.root, key, value)
        self.model[key] = value
        self._settle()

    @rule(key=keys)
    def delete(self, key):
        self.store.delete(self.root, key)
        self.model.pop(key, None)
        self._settle()

    @rule(data=st.data())
    def delete_present(self, data):
        if self.model:
            self.delete(data.draw(st.sampled_from(sorted(self.model))))

    @rule(key=keys)
    def get(self, key):
        assert self.store.get(self.root, key) == self.model.get(key)

    @rule(lo=keys, hi=keys)
    def range_scan(self, lo, hi):
        expected = sorted((k, v) for k, v in self.model.items() if lo <= k <= hi)
        assert self.store.range_scan(self.root, lo, hi) == expected

    @precondition(lambda self: not self.in_txn)
    @rule()
    def begin(self):
        self.store.begin_write()
        self.in_txn = True

    @precondition(lambda self: self.in_txn)
    @rule()
    def commit(self):
        self.store.commit()
        self.in_txn = False
        self.committed = dict(self.model)

    @precondition(lambda self: self.in_txn)
    @rule()
    def rollback(self):
        self.store.rollback()
        self.in_txn = False
        self.model = dict(self.committed)

    @rule()
    def checkpoint(self):
        self.store.checkpoint()

    @precondition(lambda self: not self.in_txn)
    @rule()
    def enable_wal_mode(self):
        try:
            self.store.enable_wal_mode()
        except Exception as exc:  # write-ahead mode not in this build yet
            assert "not available" in str(exc)
            return
        assert self.store.is_wal_mode()

    @rule()
    def reopen(self):
        # Freeing the object abandons an open transaction.
        self.store = None
        gc.collect()
        self.store = Store.open(self.path)
        self.in_txn = False
        self.model = dict(self.committed)

    @invariant()
    def matches_model(self):
        if not hasattr(self, "store"):
            return
        assert self.store.full_scan(self.root) == sorted(self.model.items())
        assert self.store.max_key(self.root) == (max(self.model) if self.model else None)
        assert self.store.check_integrity(self.root) == []


StoreMachine.TestCase.settings = settings(
    max_examples=int(os.environ.get("QEL_HYPOTHESIS_EXAMPLES", "25")),
    stateful_step_count=40,
    deadline=None,
)
TestStoreMachine = StoreMachine.TestCase
