// Chains of references between tall trees: each step is within the depth
// budget, but together they would need more stack than a thread has. They
// end in error, on the main thread and on a thread with a small stack.
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/stack_room.h"
#include "jovalin/text_forms/parser.h"

namespace stack_room_test {
namespace {

using jovalin::ExprTree;
using jovalin::Jovalin;
using jovalin::JovalinParser;
using jovalin::Value;

std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

// A0 = ((…(A1)…)), A1 = ((…(A2)…)), …, A<links> = 1
std::unique_ptr<Jovalin> TallChain(int links, int depth) {
  std::string text = "[";
  for (int i = 0; i < links; ++i) {
    text += "A" + std::to_string(i) + " = " + Nested(depth, "A" + std::to_string(i + 1)) + ";";
  }
  text += "A" + std::to_string(links) + " = 1 ]";
  JovalinParser parser;
  return std::unique_ptr<Jovalin>(parser.ParseRecordString(text));
}

// Runs body on a new thread whose stack is stackBytes long.
void OnThreadWithStack(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void ExpectErrorNotCrash(const Jovalin& record, const char* name) {
  Value value;
  EXPECT_FALSE(record.ComputeAttr(name, value));
  EXPECT_TRUE(value.IsErrorValue());
}

TEST(StackRoom, ChainOfTallTreesEndsInError) {
  std::unique_ptr<Jovalin> record = TallChain(1000, 900);
  ASSERT_TRUE(record);
  ExpectErrorNotCrash(*record, "A0");

  // Partial evaluation and the reference walk step along the same chain.
  std::unique_ptr<ExprTree> start(jovalin::AttributeReference::Create(nullptr, "A0", false));
  ASSERT_TRUE(start);
  start->SetScope(record.get());
  Value value;
  ExprTree* residual = nullptr;
  EXPECT_FALSE(record->ReduceExprInline(start.get(), value, residual));
  delete residual;
  jovalin::NameSet names;
  EXPECT_FALSE(record->CollectExternalRefs(start.get(), names, false));
}

TEST(StackRoom, EvalOfTallTextsEndsInError) {
  // Every level parses and walks a text nested 900 deep.
  JovalinParser parser;
  std::unique_ptr<Jovalin> record(
      parser.ParseRecordString("[ A = eval(S); S = \"" + Nested(900, "A") + "\" ]"));
  ASSERT_TRUE(record);
  ExpectErrorNotCrash(*record, "A");
}

TEST(StackRoom, SmallThreadStacksEndChainsInErrorAndStillEvaluateShortOnes) {
  OnThreadWithStack(std::size_t{1} << 20, [] {
    EXPECT_GT(jovalin::FreeStackBytes(), 0u);
    EXPECT_LT(jovalin::FreeStackBytes(), std::size_t{1} << 20);
    std::unique_ptr<Jovalin> tall = TallChain(1000, 100);
    ExpectErrorNotCrash(*tall, "A0");
    std::unique_ptr<Jovalin> shortChain = TallChain(3, 10);
    int32_t result = 0;
    EXPECT_TRUE(shortChain->ComputeAttrInt("A0", result));
    EXPECT_EQ(result, 1);
  });
}

}  // namespace
}  // namespace stack_room_test
