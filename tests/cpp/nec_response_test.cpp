// The NEC answer records read from JSON: their errors are replaced by one text before they reach
// Python, so their own texts are checked here.
#include "clients/nec/nec_response.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace libtavo;

namespace {

std::string FromJsonError(const char* text) {
  rapidjson::Document document;
  document.Parse(text);
  try {
    (void)NECVA2ClientResult::FromJson(document);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(NECResponse, ReadsEntriesAndTiming) {
  rapidjson::Document document;
  document.Parse(R"({"result":[{"spin":{"b":1,"a":-1,"b":0},"energy":-2,"constraint":true,"x":[1]}],
                     "timing":{"queue_time":0.5,"queue_time":1.5},"other":null})");
  const NECVA2ClientResult result = NECVA2ClientResult::FromJson(document);
  ASSERT_EQ(result.result.size(), 1u);
  const NECVA2ClientResultResult& entry = result.result[0];
  EXPECT_EQ(entry.energy, -2.0);
  EXPECT_TRUE(entry.constraint);
  ASSERT_EQ(entry.spin.size(), 2u);
  EXPECT_EQ(entry.spin.begin()->first, "b");
  EXPECT_EQ(entry.spin.at("b"), 0);
  EXPECT_EQ(result.timing.queue_time, 1.5);
}

TEST(NECResponse, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "libtavo::NECVA2ClientResult is not constructible from JSON"},
      {R"({"result":{}})", "type of member result must be array"},
      {R"({"result":[1]})", "libtavo::NECVA2ClientResultResult is not constructible from JSON"},
      {R"({"result":[{"time":"1"}]})", "type of member time must be number"},
      {R"({"result":[{"constraint":1}]})", "type of member constraint must be boolean"},
      {R"({"result":[{"spin":[]}]})", "type of member spin must be object"},
      {R"({"result":[{"spin":{"q":2.5}}]})", "type of member q must be a 32-bit integer"},
      {R"({"result":[{"spin":{"q":2147483648}}]})", "type of member q must be a 32-bit integer"},
      {R"({"timing":null})", "libtavo::NECVA2ClientResultTiming is not constructible from JSON"},
      {R"({"timing":{"execution_time":true}})", "type of member execution_time must be number"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(FromJsonError(text), error) << text;
}
