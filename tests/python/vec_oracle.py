"""A NumPy model of the exact index that sums in the index's own order.

`np.add.accumulate` adds strictly left to right in float32, so its last
column is the sequential sum the index defines; `@`, `dot` and `sum` use
other orders (pairwise, blocked, fused) and would disagree in the last bits.
"""

import numpy as np


def normalize_rows(x):
    """Each row divided by the float32 root of its in-order sum of squares;
    rows whose sum is not > 0 (zero, NaN, underflow) become zeros."""
    x = np.asarray(x, dtype=np.float32).reshape(-1, x.shape[-1] if x.ndim else 1)
    if x.shape[1] == 0:
        return x.copy()
    with np.errstate(all="ignore"):
        sums = np.add.accumulate(x * x, axis=1, dtype=np.float32)[:, -1]
        out = np.zeros_like(x)
        good = sums > 0
        norms = np.sqrt(sums[good]).astype(np.float32)
        out[good] = x[good] / norms[:, None]
    return out


def distances(rows, query):
    """1 - in-order dot of every stored row with the normalised query."""
    q = normalize_rows(query.reshape(1, -1))[0]
    if rows.shape[1] == 0:
        return np.ones(rows.shape[0], dtype=np.float32)
    with np.errstate(all="ignore"):
        dots = np.add.accumulate(rows * q[None, :], axis=1, dtype=np.float32)[:, -1]
        return (np.float32(1.0) - dots).astype(np.float32)


class Model:
    """Slots, labels, deletion flags and stored rows, updated like the index."""

    def __init__(self, dim):
        self.dim = dim
        self.rows = np.zeros((0, dim), dtype=np.float32)
        self.labels = []
        self.deleted = []
        self.slot_of = {}

    def add(self, vecs, labels):
        normalized = normalize_rows(np.asarray(vecs, dtype=np.float32).reshape(-1, self.dim))
        fresh = []
        for row, label in zip(normalized, labels):
            label = int(label)
            if label in self.slot_of:
                slot = self.slot_of[label]
                if slot < len(self.rows):
                    self.rows[slot] = row
                else:
                    fresh[slot - len(self.rows)] = row
                self.deleted[slot] = False
            else:
                self.slot_of[label] = len(self.labels)
                self.labels.append(label)
                self.deleted.append(False)
                fresh.append(row)
        if fresh:
            self.rows = np.vstack([self.rows, np.array(fresh, dtype=np.float32)])

    def search(self, query, k):
        d = distances(self.rows, np.asarray(query, dtype=np.float32))
        live = np.flatnonzero(~np.array(self.deleted, dtype=bool)) if self.labels else np.array([], dtype=np.int64)
        # Stable sort of the live slots by distance; NaN goes last, in slot order.
        order = live[np.argsort(d[live], kind="stable")]
        order = order[: min(k, len(order))]
        return np.array(self.labels, dtype=np.int64)[order], d[order]
