/*
 * Releases and copies expression trees with work lists on the heap, so call depth does not grow
 * with tree depth. On destruction, detach_children moves a node's children onto a list, and the
 * destructor takes nodes off it until none is left. On copying, copy_shallow fills one node and
 * queues a job per child, and run_clone_jobs allocates each child and fills it the same way. The
 * statement cloners copy plain fields directly and send their expressions through clone_expr. A
 * new node type that owns children needs a branch in detach_children, has_children and
 * copy_shallow.
 */
#include "sql/ast.h"

namespace qel::sql {

namespace {

// Moves every child of `expr` onto `out`, leaving `expr` childless so that
// its own destructor has nothing left to recurse into.
void detach_children(Expr& expr, std::vector<ExprPtr>& out) {
  // Null children are skipped, so ~Expr can dereference each queued pointer without a test.
  auto take = [&](ExprPtr& child) {
    if (child) out.push_back(std::move(child));
  };
  auto take_all = [&](std::vector<ExprPtr>& children) {
    for (ExprPtr& child : children) take(child);
    // The moved-from pointers are still in the vector as nulls. Dropping them makes has_children,
    // which looks only at emptiness, report false when this node is destroyed.
    children.clear();
  };
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BinaryOp>) {
          take(node.left);
          take(node.right);
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull>) {
          take(node.operand);
        } else if constexpr (std::is_same_v<T, InList>) {
          take(node.operand);
          take_all(node.items);
        } else if constexpr (std::is_same_v<T, Coalesce> || std::is_same_v<T, Call>) {
          take_all(node.args);
        }
      },
      expr.node);
}

// Lets the destructor return at once for leaves and emptied nodes. It has to name the same types
// as detach_children: children of a type that fell to the last branch would be destroyed by nested
// destructor calls, one level per tree level.
bool has_children(const Expr& expr) {
  return std::visit(
      [](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BinaryOp>) {
          return node.left != nullptr || node.right != nullptr;
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull>) {
          return node.operand != nullptr;
        } else if constexpr (std::is_same_v<T, InList>) {
          return node.operand != nullptr || !node.items.empty();
        } else if constexpr (std::is_same_v<T, Coalesce> || std::is_same_v<T, Call>) {
          return !node.args.empty();
        } else {
          return false;
        }
      },
      expr.node);
}

struct CloneJob {
  const Expr* from;
  ExprPtr* to;
};

// Gives `to` a copy of `from`'s own fields and queues one job per child; the
// queued slots live inside heap nodes that are never moved again.
void copy_shallow(const Expr& from, Expr& to, std::vector<CloneJob>& jobs) {
  auto queue = [&](const ExprPtr& child, ExprPtr& slot) {
    if (child) jobs.push_back({child.get(), &slot});
  };
  auto queue_all = [&](const std::vector<ExprPtr>& children, std::vector<ExprPtr>& slots) {
    // Sized before any address is taken, since later growth would move the slots and leave queued
    // jobs pointing at freed memory. A null child queues nothing and its slot stays null.
    slots.resize(children.size());
    for (size_t i = 0; i < children.size(); ++i) queue(children[i], slots[i]);
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BinaryOp>) {
          to.node = BinaryOp{node.op, nullptr, nullptr};
          BinaryOp& copy = std::get<BinaryOp>(to.node);
          queue(node.left, copy.left);
          queue(node.right, copy.right);
        } else if constexpr (std::is_same_v<T, UnaryOp>) {
          to.node = UnaryOp{node.op, nullptr};
          queue(node.operand, std::get<UnaryOp>(to.node).operand);
        } else if constexpr (std::is_same_v<T, IsNull>) {
          to.node = IsNull{nullptr, node.negated};
          queue(node.operand, std::get<IsNull>(to.node).operand);
        } else if constexpr (std::is_same_v<T, InList>) {
          to.node = InList{nullptr, {}, node.literal_set};
          InList& copy = std::get<InList>(to.node);
          queue(node.operand, copy.operand);
          queue_all(node.items, copy.items);
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          to.node = Coalesce{};
          queue_all(node.args, std::get<Coalesce>(to.node).args);
        } else if constexpr (std::is_same_v<T, Call>) {
          to.node = Call{node.name, {}};
          queue_all(node.args, std::get<Call>(to.node).args);
        } else {
          // Plain copy for the types without children. A type that owns ExprPtr members cannot be
          // copied, so forgetting its branch above stops the build here.
          to.node = node;
        }
      },
      from.node);
}

void run_clone_jobs(std::vector<CloneJob>& jobs) {
  while (!jobs.empty()) {
    // Copied out before the pop, because copy_shallow pushes onto the same vector and may
    // reallocate it.
    CloneJob job = jobs.back();
    jobs.pop_back();
    *job.to = std::make_unique<Expr>(Placeholder{});
    copy_shallow(*job.from, **job.to, jobs);
  }
}

std::optional<Expr> clone_optional(const std::optional<Expr>& source) {
  if (!source) return std::nullopt;
  return clone_expr(*source);
}

std::vector<Assignment> clone_assignments(const std::vector<Assignment>& source) {
  std::vector<Assignment> out;
  out.reserve(source.size());
  for (const Assignment& assignment : source) {
    out.push_back(Assignment{assignment.column, clone_expr(assignment.value)});
  }
  return out;
}

}  // namespace

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // The old tree is released by a temporary's iterative destructor, never
    // by the variant's recursive one.
    Expr old(std::move(*this));
    // This also works when other is a descendant of this node: old now owns the former children
    // and keeps them alive until the function returns.
    node = std::move(other.node);
  }
  return *this;
}

Expr::~Expr() {
  if (!has_children(*this)) return;
  std::vector<ExprPtr> pending;
  detach_children(*this, pending);
  // For a AND b AND c the list holds [a AND b, c], then [a AND b], then [a, b], so a left-deep
  // chain keeps it short. Each node is freed at the end of its turn, when its children are already
  // detached.
  while (!pending.empty()) {
    ExprPtr expr = std::move(pending.back());
    pending.pop_back();
    detach_children(*expr, pending);
  }
}

Expr clone_expr(const Expr& source) {
  Expr root(Placeholder{});
  std::vector<CloneJob> jobs;
  copy_shallow(source, root, jobs);
  // The first jobs point at slots inside root itself, so they must all be done before root is
  // returned and possibly moved.
  run_clone_jobs(jobs);
  return root;
}

ExprPtr clone_expr(const ExprPtr& source) {
  if (!source) return nullptr;
  ExprPtr root;
  std::vector<CloneJob> jobs{{source.get(), &root}};
  run_clone_jobs(jobs);
  return root;
}

// Written out field by field because the expressions make the struct non-copyable. A field added
// to SelectStatement but not here would silently keep its default value in copies.
SelectStatement clone_select(const SelectStatement& source) {
  SelectStatement copy;
  copy.table = source.table;
  copy.columns = source.columns;
  copy.where = clone_optional(source.where);
  copy.aggregate = source.aggregate;
  copy.aggregate_column = source.aggregate_column;
  copy.count_alias = source.count_alias;
  copy.order_by = source.order_by;
  copy.projections.reserve(source.projections.size());
  for (const ProjectionItem& item : source.projections) {
    copy.projections.push_back(ProjectionItem{item.name, clone_expr(item.expr)});
  }
  copy.group_by = source.group_by;
  copy.grouped_count_alias = source.grouped_count_alias;
  copy.grouped_items = source.grouped_items;
  copy.having_op = source.having_op;
  copy.having_value = source.having_value;
  copy.limit = source.limit;
  copy.limit_placeholder = source.limit_placeholder;
  copy.offset = source.offset;
  copy.offset_placeholder = source.offset_placeholder;
  return copy;
}

Statement clone_statement(const Statement& source) {
  return std::visit(
      [](const auto& statement) -> Statement {
        using T = std::decay_t<decltype(statement)>;
        if constexpr (std::is_same_v<T, SelectStatement>) {
          return clone_select(statement);
        } else if constexpr (std::is_same_v<T, Insert>) {
          Insert copy;
          copy.table = statement.table;
          copy.columns = statement.columns;
          copy.values.reserve(statement.values.size());
          for (const Expr& value : statement.values) copy.values.push_back(clone_expr(value));
          copy.or_ignore = statement.or_ignore;
          copy.or_replace = statement.or_replace;
          copy.conflict_columns = statement.conflict_columns;
          copy.conflict_action = statement.conflict_action;
          copy.conflict_assignments = clone_assignments(statement.conflict_assignments);
          return copy;
        } else if constexpr (std::is_same_v<T, Update>) {
          Update copy;
          copy.table = statement.table;
          copy.assignments = clone_assignments(statement.assignments);
          copy.where = clone_optional(statement.where);
          return copy;
        } else if constexpr (std::is_same_v<T, Delete>) {
          Delete copy;
          copy.table = statement.table;
          copy.where = clone_optional(statement.where);
          return copy;
        } else {
          // Ddl is the one type left, and it holds only strings.
          return statement;
        }
      },
      source);
}

}  // namespace qel::sql
