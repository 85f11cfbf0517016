// Values, errors, number formatting, the log and the class registry.

#include <gtest/gtest.h>

#include <thread>

#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::rt {
namespace {

// Whole numbers keep a ".0" so that they still read as floating point, and other values get just
// enough digits to read back as the same double: 16 for 1/3. From 1e21 the exponent form appears
// without ".0".
TEST(FormatDoubleTest, ShortestRoundTripWithFractionalPart) {
  const std::vector<std::pair<double, std::string>> table = {
      {0.0, "0.0"},       {48000.0, "48000.0"},   {0.25, "0.25"},
      {5.0, "5.0"},       {-3.5, "-3.5"},         {1.0 / 3.0, "0.3333333333333333"},
      {0.1, "0.1"},       {600.0, "600.0"},       {-1920.0, "-1920.0"},
      {1e21, "1e+21"},    {-0.0, "-0.0"},
  };
  // The text also tells -0.0 from 0.0, which compare equal as numbers.
  for (const auto& [value, text] : table) EXPECT_EQ(formatDouble(value), text) << value;
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(formatDouble(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(ValueTest, DescriptionsAsTheLogLinesNeedThem) {
  // Keys come out sorted: "type" is written first, yet "id" leads the text.
  EXPECT_EQ(description(Dictionary{{"type", "display"}, {"id", "1"}}),
            "[\"id\": \"1\", \"type\": \"display\"]");
  EXPECT_EQ(description(Dictionary{}), "[:]");
  // One entry per kind of value. The whole double 48000.0 keeps its ".0" while the integer 640 has
  // none, and a bool prints as a word, not as 1.
  Dictionary mixed{{"width", 640}, {"isDisplay", true}, {"rate", 48000.0}, {"n", Null{}},
                   {"list", Array{Value(1), Value("a")}}, {"nested", Dictionary{}}};
  EXPECT_EQ(description(mixed),
            "[\"isDisplay\": true, \"list\": [1, \"a\"], \"n\": <null>, \"nested\": [:], "
            "\"rate\": 48000.0, \"width\": 640]");
  // The largest unsigned 32-bit number; squeezed into a signed 32-bit integer it would print as
  // -1.
  EXPECT_EQ(Value(std::uint64_t{4294967295u}).description(), "4294967295");
  EXPECT_EQ(Value(-7).description(), "-7");
  EXPECT_TRUE(Value().isNil());
  EXPECT_TRUE(Value(std::shared_ptr<Error>()).isNil()) << "a null object is nil";
}

// An error made with a message shows it in quotes and again under UserInfo. One made without
// builds a sentence from its domain and code, and leaves the UserInfo part out.
TEST(ErrorTest, DescriptionsRenderAsThePlatformDoes) {
  auto error = makeError("RecordingDomain", 0, "No screen capture permission");
  EXPECT_EQ(error->localizedDescription(), "No screen capture permission");
  EXPECT_EQ(error->description(),
            "Error Domain=RecordingDomain Code=0 \"No screen capture permission\" "
            "UserInfo={NSLocalizedDescription=No screen capture permission}");
  Error cancelled("Cancelled", 2);
  EXPECT_EQ(cancelled.localizedDescription(),
            "The operation couldn\u2019t be completed. (Cancelled error 2.)");
  EXPECT_EQ(cancelled.description(),
            "Error Domain=Cancelled Code=2 \"The operation couldn\u2019t be completed. "
            "(Cancelled error 2.)\"");
}

TEST(ErrorTest, BridgingPassesAnErrorThroughAsTheSameObject) {
  auto error = makeError("SCStreamErrorDomain", -3801, "denied");
  // Keeps the exception alive after its catch block ends, so it can be converted outside the
  // handler.
  std::exception_ptr failure;
  try {
    raise(error);
  } catch (...) {
    failure = std::current_exception();
  }
  // Compares pointers: the very object that was raised must come back, not an equal copy.
  EXPECT_EQ(errorFrom(failure), error);

  try {
    throw std::runtime_error("boom");
  } catch (...) {
    failure = std::current_exception();
  }
  // An exception of another type gets a new error whose message is the exception's what() text.
  auto bridged = errorFrom(failure);
  EXPECT_EQ(bridged->localizedDescription(), "boom");
  EXPECT_FALSE(isCancellation(failure));
}

TEST(LogTest, EntriesStayWholeWhenThreadsLogAtOnce) {
  CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) rt::log("thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  // Joining first makes sure that all 4 * 200 = 800 entries are written before they are counted.
  for (auto& thread : threads) thread.join();
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 800u);
  // rfind with position 0 is a prefix test. An entry torn by another thread's write could start
  // elsewhere.
  for (const auto& e : entries) EXPECT_EQ(e.rfind("thread ", 0), 0u) << e;
}

class Probe : public Object {
 public:
  // The same string as cls.name in the test below. respondsToSelector and invoke are given only
  // the object, with no class name.
  std::string_view className() const override { return "ProbeObject"; }
  int calls = 0;
};

TEST(ClassRegistryTest, RegisterFindCreateAndInvoke) {
  ClassDescription cls;
  cls.name = "ProbeObject";
  cls.protocols = {"P"};
  cls.selectors = {
      Selector{"poke:", {"int"}, "int",
               [](Object& self, const std::vector<Value>& args) {
                 // The cast is unchecked. It holds because cls.create makes Probe objects and the
                 // selector is invoked on one of those.
                 auto& p = static_cast<Probe&>(self);
                 // Value(3) is built from an int but read back as a 64-bit integer, so get must
                 // name that type.
                 p.calls += static_cast<int>(*args[0].get<std::int64_t>());
                 return Value(p.calls);
               }},
      Selector{"call:", {"void (^)(int)"}, "void",
               [](Object&, const std::vector<Value>& args) {
                 (*args[0].block())({Value(42)});
                 // A void method still has to return a Value; the default one is nil.
                 return Value();
               }}};
  cls.properties = {Property{"calls", "int", true, true}};
  cls.create = [] { return std::make_shared<Probe>(); };
  // Must come before createInstance, which gets only a name to look the class up by.
  ClassRegistry::shared().add(cls);

  auto object = createInstance("ProbeObject");
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(respondsToSelector(*object, "poke:"));
  // The colon is part of the selector's name, so "poke" is a different, unknown selector.
  EXPECT_FALSE(respondsToSelector(*object, "poke"));
  EXPECT_EQ(*invoke(*object, "poke:", {Value(3)}).get<std::int64_t>(), 3);
  int seen = 0;
  // The block writes to a local by reference, and the check right after it relies on the block
  // having run before invoke returns.
  invoke(*object, "call:", {Value(Block([&](const std::vector<Value>& a) {
           seen = static_cast<int>(*a[0].get<std::int64_t>());
         }))});
  EXPECT_EQ(seen, 42);
  // An unknown class name gives null rather than an exception.
  EXPECT_EQ(createInstance("NoSuchClass"), nullptr);
  const ClassDescription* found = ClassRegistry::shared().find("ProbeObject");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->selectors[0].name, "poke:");
  EXPECT_EQ(found->selectors[1].name, "call:");
}

}  // namespace
}  // namespace scm::rt
