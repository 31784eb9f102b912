// The NEC answer read by its one public reader: every failure reaches Python as one text, so the
// conversions it refuses are checked here, each against the same answer with a value it takes.
#include "clients/nec/nec_response.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace libtavo;

namespace {

std::string ParseError(const std::string& text) {
  try {
    (void)ParseNECVA2ClientResult(text, SecretMask());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(NECResponse, ReadsEntriesAndTiming) {
  const NECVA2ClientResult result =
      ParseNECVA2ClientResult(R"({"result":[{"spin":{"b":1,"a":-1,"b":0},"energy":-2,"constraint":true,"x":[1]}],
                                  "timing":{"queue_time":0.5,"queue_time":1.5},"other":null})",
                              SecretMask());
  ASSERT_EQ(result.result.size(), 1u);
  const NECVA2ClientResultResult& entry = result.result[0];
  EXPECT_EQ(entry.energy, -2.0);
  EXPECT_TRUE(entry.constraint);
  ASSERT_EQ(entry.spin.size(), 2u);
  EXPECT_EQ(entry.spin.begin()->first, "b");
  EXPECT_EQ(entry.spin.at("b"), 0);
  EXPECT_EQ(result.timing.queue_time, 1.5);
}

// Each answer holds one value of a kind its place does not take; the same answer with the value of
// the kind it takes is read, so the refusal is that value's.
TEST(NECResponse, RefusesEachValueOfAnotherKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "{}"},
      {R"({"result":{}})", R"({"result":[]})"},
      {R"({"result":[1]})", R"({"result":[{}]})"},
      {R"({"result":[{"time":"1"}]})", R"({"result":[{"time":1}]})"},
      {R"({"result":[{"energy":null}]})", R"({"result":[{"energy":-1.5}]})"},
      {R"({"result":[{"memory_usage":[]}]})", R"({"result":[{"memory_usage":2}]})"},
      {R"({"result":[{"constraint":1}]})", R"({"result":[{"constraint":false}]})"},
      {R"({"result":[{"spin":[]}]})", R"({"result":[{"spin":{}}]})"},
      {R"({"result":[{"spin":{"q":2.5}}]})", R"({"result":[{"spin":{"q":2}}]})"},
      {R"({"result":[{"spin":{"q":2147483648}}]})", R"({"result":[{"spin":{"q":2147483647}}]})"},
      {R"({"result":[{"spin":{"q":-2147483649}}]})", R"({"result":[{"spin":{"q":-2147483648}}]})"},
      {R"({"timing":null})", R"({"timing":{}})"},
      {R"({"timing":{"execution_time":true}})", R"({"timing":{"execution_time":0.25}})"},
      {R"({"timing":{"solve_qubo_time":"0"}})", R"({"timing":{"solve_qubo_time":0}})"},
      {R"({"timing":{"queue_time":{}}})", R"({"timing":{"queue_time":3}})"},
  };
  for (const auto& [refused, read] : cases) {
    EXPECT_EQ(ParseError(refused), std::string("failed to parse JSON response: ") + refused) << refused;
    EXPECT_EQ(ParseError(read), "no error") << read;
  }
}
