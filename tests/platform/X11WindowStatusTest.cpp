// What the grabber makes of a captured window's state, from the server's answers alone.
#include <gtest/gtest.h>

#include "platform/x11/X11WindowStatus.h"

namespace vorne::x11 {
namespace {

// Each X server hands out its own atom numbers, so isMinimised takes the hidden atom as an
// argument. Here the two values only have to differ.
constexpr uint32_t kHidden = 301;     // _NET_WM_STATE_HIDDEN on the imagined server
constexpr uint32_t kMaximised = 302;  // another _NET_WM_STATE atom

// Either sign is enough by itself: an iconic WM_STATE, or the hidden atom at any place in the
// list. An absent WM_STATE counts as not iconic, so {302, 301} with no WM_STATE is minimised
// through 301, while a normal window with {302} is not.
TEST(X11WindowStatus, MinimisedByEitherConvention) {
  struct Case {
    const char* name;
    std::optional<uint32_t> wmState;
    std::vector<uint32_t> netState;
    bool minimised;
  };
  const Case cases[] = {
      {"no state at all", std::nullopt, {}, false},
      {"normal", kWMStateNormal, {}, false},
      {"withdrawn", kWMStateWithdrawn, {}, false},
      {"iconic", kWMStateIconic, {}, true},
      {"hidden only", std::nullopt, {kMaximised, kHidden}, true},
      {"normal but hidden", kWMStateNormal, {kHidden}, true},
      {"iconic, other atoms", kWMStateIconic, {kMaximised}, true},
      {"other atoms only", kWMStateNormal, {kMaximised}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMinimised(c.wmState, c.netState, kHidden), c.minimised) << c.name;
  }
}

// A mapped window that answered, owned by the process it had at first, damaged since its
// last picture of the same size.
WindowReport shown() {
  WindowReport report;
  report.answered = true;
  report.viewable = true;
  report.wmState = kWMStateNormal;
  report.hiddenAtom = kHidden;
  // The pid now and the pid at first have to agree, and each decision row starts from that
  // agreement.
  report.pid = 4242;
  report.ownerPID = 4242;
  report.changed = true;
  report.sameSize = true;
  return report;
}

// Each row alters one healthy report and names the status that must follow. The rows with two
// changes fix the precedence: gone first, then suspended, then blank, and only then the choice
// between idle and read.
TEST(X11WindowStatus, DecisionTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough as long as the lambdas capture nothing; a capturing one
    // would not convert.
    void (*change)(WindowReport&);
    WindowStatus status;
  };
  const Case cases[] = {
      {"changed", [](WindowReport&) {}, WindowStatus::read},
      {"unchanged", [](WindowReport& r) { r.changed = false; }, WindowStatus::idle},
      {"unchanged but resized",
       [](WindowReport& r) {
         // Idle needs both no damage and an unchanged size, so a resize alone forces a read.
         r.changed = false;
         r.sameSize = false;
       },
       WindowStatus::read},
      {"first picture (no size yet)", [](WindowReport& r) { r.sameSize = false; },
       WindowStatus::read},
      {"no answer", [](WindowReport& r) { r.answered = false; }, WindowStatus::gone},
      // X reuses a closed client's ids: another owner is another window.
      {"owner changed", [](WindowReport& r) { r.pid = 777; }, WindowStatus::gone},
      {"owner's pid removed", [](WindowReport& r) { r.pid.reset(); }, WindowStatus::gone},
      {"pid set later", [](WindowReport& r) { r.ownerPID.reset(); }, WindowStatus::gone},
      {"never had a pid",
       [](WindowReport& r) {
         // Two absent pids compare as equal, so a client that never sets one can still be
         // captured.
         r.pid.reset();
         r.ownerPID.reset();
       },
       WindowStatus::read},
      {"unmapped", [](WindowReport& r) { r.viewable = false; }, WindowStatus::blank},
      {"unmapped and unchanged",
       [](WindowReport& r) {
         // Mapped, this would be idle; being unmapped is decided before damage is looked at.
         r.viewable = false;
         r.changed = false;
       },
       WindowStatus::blank},
      {"iconic", [](WindowReport& r) { r.wmState = kWMStateIconic; }, WindowStatus::suspended},
      {"hidden", [](WindowReport& r) { r.netState = {kHidden}; }, WindowStatus::suspended},
      // Minimising unmaps the window: it is suspended, not blank.
      {"iconic and unmapped",
       [](WindowReport& r) {
         r.wmState = kWMStateIconic;
         r.viewable = false;
       },
       WindowStatus::suspended},
      {"iconic and unchanged",
       [](WindowReport& r) {
         r.wmState = kWMStateIconic;
         r.changed = false;
       },
       WindowStatus::suspended},
      {"gone beats iconic",
       [](WindowReport& r) {
         r.wmState = kWMStateIconic;
         r.answered = false;
       },
       WindowStatus::gone},
  };
  for (const Case& c : cases) {
    // A fresh report for each row keeps one row's change from reaching the next.
    WindowReport report = shown();
    c.change(report);
    EXPECT_EQ(windowStatus(report), c.status) << c.name;
  }
}

}  // namespace
}  // namespace vorne::x11
