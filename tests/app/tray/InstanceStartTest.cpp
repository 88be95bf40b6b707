// What a new start does with each answer of the single-instance channel.
#include <gtest/gtest.h>

#include "app/tray/InstanceStart.h"

using namespace vorne;

TEST(InstanceStart, EachAnswerLeadsToOneStep) {
  using A = InstanceAnswer;
  using S = InstanceStep;
  struct Case {
    A answer;
    double waited;
    S step;
    int exitCode;
  };
  const Case cases[] = {
      {A::nobody, 0, S::run, 0},
      {A::refused, 0, S::replaceAndRun, 0},  // a copy that died: only its socket is left
      {A::reopened, 0, S::exitHandedOver, 0},
      {A::quitting, 0, S::askAgain, 0},
      {A::quitting, 29.9, S::askAgain, 0},
      {A::quitting, 30, S::giveUpQuitting, 1},
      {A::hungUp, 1, S::askAgain, 0},  // closing its channel on the way out
      {A::hungUp, 31, S::giveUpQuitting, 1},
      // A live socket that does not answer is never taken over, however long it was.
      {A::silent, 0, S::giveUpSilent, 1},
      {A::lockBusy, 0, S::giveUpSilent, 1},
      {A::failed, 0, S::runWithoutChannel, 0},
  };
  for (const Case& c : cases) {
    const S step = nextInstanceStep(c.answer, c.waited, 30);
    EXPECT_EQ(step, c.step) << int(c.answer) << " after " << c.waited << " s";
    if (step == S::exitHandedOver || step == S::giveUpSilent || step == S::giveUpQuitting) {
      EXPECT_EQ(exitCodeFor(step), c.exitCode) << int(c.answer);
    }
  }
}
