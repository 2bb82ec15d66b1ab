/*
 * Checks `ledger<fn>` against a table of cases. Each case replays its steps (reserve, unreserve,
 * release, defer, take) on a fresh ledger through `run`. `run` turns each call's result into a
 * short string and compares it with the step's `want`. At the end of a case the test checks how
 * many reservations token 1 still holds and how many finalizers remain deferred. Each finalizer is
 * a `shared_ptr<int>` holding its id, so whatever comes back can be printed and told apart.
 */
#include "core/dispatch/ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf::dispatch {
namespace {

// A finalizer: its id tells which one was handed back.
using fn = std::shared_ptr<int>;

enum class op { reserve, unreserve, release, defer, take };

struct step {
  op what;
  std::int64_t token;
  // What the step gave back: "" (nothing); release: "due N"; defer: "kept", "replaced N" (the
  // earlier finalizer, dropped uncalled) or "refused" (the caller runs it now); take: "took N".
  std::string want = {};
  // Only defer steps read this; the other steps leave it at 0.
  int id = 0;  // defer: the finalizer's id
};

struct ledger_case {
  const char* name;
  std::vector<step> steps;
  std::uint64_t reserved_after;  // reservations of token 1 at the end
  std::size_t kept_after;        // finalizers still deferred at the end
};

std::string ids(const std::vector<fn>& list) {
  std::string out;
  // Joins the ids with single spaces, so finalizers 1 and 2 give "1 2" and an empty list gives "".
  for (const fn& f : list) out += (out.empty() ? "" : " ") + std::to_string(*f);
  return out;
}

std::string run(ledger<fn>& l, const step& s) {
  switch (s.what) {
    case op::reserve: l.reserve(s.token); return "";
    case op::unreserve: l.unreserve(s.token); return "";
    case op::release: {
      std::vector<fn> due;
      l.release(s.token, &due);
      return due.empty() ? "" : "due " + ids(due);
    }
    case op::defer: {
      fn f = std::make_shared<int>(s.id);
      const fn original = f;
      std::optional<fn> replaced = l.defer(s.token, std::move(f));
      // A refused defer must leave `f` holding the original pointer, since the caller still has to
      // run it; if `defer` moved from `f` anyway, the result reads differently and the case fails.
      if (!replaced) return f == original ? "refused" : "refused, but taken";
      // An engaged optional holding a null pointer means nothing earlier was deferred; a non-null
      // one is the finalizer that was replaced.
      return *replaced ? "replaced " + ids({*replaced}) : "kept";
    }
    case op::take: {
      std::vector<fn> took;
      // Only the finalizers are kept, in the order `take_deferred` yields them; the tokens are
      // dropped.
      for (auto& [token, f] : l.take_deferred()) took.push_back(f);
      return "took " + ids(took);
    }
  }
  // Reached only for a value outside the enum, and "?" never matches any `want`.
  return "?";
}

TEST(Ledger, ReserveReleaseDefer) {
  using enum op;
  const ledger_case cases[] = {
      {"nothing reserved: due at once", {{defer, 1, "refused", 1}}, 0, 0},
      {"every reservation released: due at once", {{reserve, 1}, {release, 1}, {defer, 1, "refused", 1}}, 0, 0},
      {"deferred until the last release",
       {{reserve, 1}, {reserve, 1}, {defer, 1, "kept", 1}, {release, 1}, {release, 1, "due 1"}},
       0,
       0},
      {"a second defer replaces the first",
       {{reserve, 1}, {defer, 1, "kept", 1}, {defer, 1, "replaced 1", 2}, {release, 1, "due 2"}},
       0,
       0},
      {"release without a deferred finalizer", {{reserve, 1}, {reserve, 1}, {release, 1}, {release, 1}}, 0, 0},
      {"release of a token never reserved", {{release, 1}}, 0, 0},
      {"unreserve undoes one reservation",
       {{reserve, 1}, {reserve, 1}, {unreserve, 1}, {defer, 1, "kept", 1}, {release, 1, "due 1"}},
       0,
       0},
      {"tokens counted apart",
       {{reserve, 1},
        {reserve, 2},
        {defer, 1, "kept", 1},
        {defer, 2, "kept", 2},
        {release, 2, "due 2"},
        {release, 1, "due 1"}},
       0,
       0},
      {"still reserved", {{reserve, 1}, {reserve, 1}, {defer, 1, "kept", 1}, {release, 1}}, 1, 1},
      {"take drops the finalizers, not the reservations",
       {{reserve, 1}, {defer, 1, "kept", 1}, {take, 0, "took 1"}, {reserve, 1}, {release, 1}},
       1,
       0},
  };
  for (const ledger_case& c : cases) {
    // A fresh ledger per case keeps reservations and deferred finalizers from leaking between
    // cases.
    ledger<fn> l;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(run(l, c.steps[i]), c.steps[i].want) << c.name << ", step " << i;
    EXPECT_EQ(l.reservations(1), c.reserved_after) << c.name;
    EXPECT_EQ(l.deferred().size(), c.kept_after) << c.name;
  }
}

}  // namespace
}  // namespace qf::dispatch
