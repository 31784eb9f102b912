// What Python cannot reach of the Digital Annealer clients: the relay endpoint (its host is fixed),
// the endpoint snapshot, path segments and the copies of the settings records.
#include "clients/fujitsu/fujitsu_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace libtavo;

namespace {

const std::string kRelayToken = std::string(kFujitsuRelayTokenPrefix) + std::string(32, 'x');

}  // namespace

TEST(FujitsuRelay, TokenForm) {
  EXPECT_EQ(kRelayToken.size(), kFujitsuRelayTokenLength);
  EXPECT_TRUE(IsFujitsuRelayToken(kRelayToken));
  EXPECT_FALSE(IsFujitsuRelayToken(kRelayToken + "x"));
  EXPECT_FALSE(IsFujitsuRelayToken(kRelayToken.substr(1)));
  EXPECT_FALSE(IsFujitsuRelayToken("XDA" + kRelayToken.substr(3)));
  EXPECT_FALSE(IsFujitsuRelayToken(""));
}

// ServiceUrl swaps in the relay URL only while the url setting still holds the default and the
// token has relay form. The setting keeps the value it was given, and Endpoint carries both the
// swapped URL and the token unchanged.
TEST(FujitsuRelay, ServiceUrlOnlyForTheDefaultDaUrl) {
  FujitsuDA4Client client;
  client.token.set(kRelayToken);
  EXPECT_EQ(client.ServiceUrl(), kFujitsuRelayUrl);
  EXPECT_EQ(client.url.get(), kFujitsuDefaultUrl);  // the setting itself is unchanged
  EXPECT_EQ(client.Endpoint().url, kFujitsuRelayUrl);
  EXPECT_EQ(client.Endpoint().token, kRelayToken);  // sent as it is
  // Setting a type id moves the url setting to the type-id default, and that URL is used as it is
  // even with a relay token.
  client.SetTypeId("t");
  EXPECT_EQ(client.url.get(), kFujitsuDefaultTypeIdUrl);
  EXPECT_EQ(client.ServiceUrl(), kFujitsuDefaultTypeIdUrl);
  // Once the type id is cleared, a URL set by hand is used as it is, whatever the token.
  client.SetTypeId(std::nullopt);
  client.url.set("https://other.example/da");
  EXPECT_EQ(client.ServiceUrl(), "https://other.example/da");
  // Back on the default URL but with a token not of relay form, nothing is swapped, so relay form
  // as well as the default URL is needed.
  client.url.set(std::string(kFujitsuDefaultUrl));
  client.token.set("plain-token");
  EXPECT_EQ(client.ServiceUrl(), kFujitsuDefaultUrl);
}

// The client here has a relay token and a local URL that is not the default. Cancel and delete
// still throw runtime_error with their fixed texts, so the refusal does not depend on the URL.
TEST(FujitsuRelay, DeleteAndCancelProhibitedWhateverTheUrl) {
  FujitsuDA3cClient client(kRelayToken, std::nullopt, "http://127.0.0.1:9/da", std::nullopt);
  try {
    client.CancelJob("j");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kFujitsuCancelProhibited);
  }
  try {
    client.DeleteJobResult("j");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kFujitsuDeleteProhibited);
  }
}

// With no type id the API prefix comes from the version. An empty type id counts as none. A type
// id gives "/v1/" plus the id encoded as one path segment, so its slash becomes %2F and cannot add
// a path level, and the health path follows the same prefix.
TEST(FujitsuEndpoint, PathsByTypeIdAndVersion) {
  FujitsuDA3cClient da3c;
  EXPECT_EQ(da3c.Endpoint().api_prefix, "/v3c");
  EXPECT_EQ(da3c.Endpoint().health_path, "/v1/healthcheck");
  da3c.SetTypeId("");
  EXPECT_EQ(da3c.Endpoint().api_prefix, "/v3c");
  da3c.SetTypeId("a/b");
  EXPECT_EQ(da3c.Endpoint().api_prefix, "/v1/a%2Fb");
  EXPECT_EQ(da3c.Endpoint().health_path, "/v1/a%2Fb/healthcheck");
  da3c.proxy.set("http://proxy:3128");
  EXPECT_EQ(da3c.Endpoint().proxy, "http://proxy:3128");
}

// Only letters, digits and "-._~" pass through. Each other byte becomes a capital %XX, byte by
// byte, so a two-byte UTF-8 character gives two escapes. A segment of only dots is escaped whole
// ("." to "%2E"), so it cannot act as a relative path step, while dots inside a longer segment
// stay.
TEST(FujitsuPathSegment, EncodesAllButUnreserved) {
  EXPECT_EQ(FujitsuPathSegment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(FujitsuPathSegment("../a?b#c d%"), "..%2Fa%3Fb%23c%20d%25");
  EXPECT_EQ(FujitsuPathSegment("."), "%2E");
  EXPECT_EQ(FujitsuPathSegment(".."), "%2E%2E");
  EXPECT_EQ(FujitsuPathSegment("\r\n\xc3\xa9"), "%0D%0A%C3%A9");
}

// A copy keeps the value and its own range check: set(17) throws and leaves 4. Changes to the copy
// never reach the source. A moved DA3c client keeps its version. Copied parameters still check,
// and a refused set leaves penalty_inc_rate unset.
TEST(FujitsuSettings, CopiesCheckTheirOwnValues) {
  FujitsuDA4Client source;
  source.parameters.num_group.set(4);
  FujitsuDA4Client copy = source;
  EXPECT_EQ(copy.parameters.num_group.get(), 4);
  EXPECT_THROW(copy.parameters.num_group.set(17), std::invalid_argument);
  EXPECT_EQ(copy.parameters.num_group.get(), 4);
  copy.parameters.num_group.set(2);
  copy.url.set("http://copy/da");
  EXPECT_THROW(copy.url.set(""), std::invalid_argument);
  EXPECT_EQ(source.parameters.num_group.get(), 4);
  EXPECT_EQ(source.url.get(), kFujitsuDefaultUrl);
  FujitsuDA3cClient da3c;
  FujitsuDA3cClient moved = std::move(da3c);
  EXPECT_EQ(moved.version(), "v3c");
  FujitsuDA4ClientParameters parameters = copy.parameters;
  EXPECT_THROW(parameters.penalty_inc_rate.set(99), std::invalid_argument);
  EXPECT_FALSE(parameters.penalty_inc_rate.get().has_value());
}

// An empty spec gives compact JSON and "p" gives JSON with a four-space indent. Enums take an
// empty spec for the bare name or "r" for the type-qualified name. Each type refuses the other
// types' specs, doubled specs and unknown ones with fmt::format_error. Parameters with nothing set
// print as "{}".
TEST(FujitsuText, FormatSpecs) {
  const FujitsuDA4ClientSolverTiming timing{1.5, 2.0};
  EXPECT_EQ(fmt::format("{}", timing), "{\"solve_time\":1.5,\"total_elapsed_time\":2.0}");
  EXPECT_EQ(fmt::format("{:p}", timing), "{\n    \"solve_time\": 1.5,\n    \"total_elapsed_time\": 2.0\n}");
  EXPECT_EQ(fmt::format("{} {:r}", FujitsuDA4ClientJobStatusEnum::Running, FujitsuDA4ClientJobStatusEnum::Done),
            "Running FujitsuDA4ClientJobStatusEnum.Done");
  FujitsuDA4ClientParameters parameters;
  EXPECT_EQ(fmt::format("{:p}", parameters), "{}");
  for (const char* spec : {"{:r}", "{:pp}", "{:x}", "{:l}"}) {
    EXPECT_THROW((void)fmt::format(fmt::runtime(spec), timing), fmt::format_error) << spec;
    EXPECT_THROW((void)fmt::format(fmt::runtime(spec), parameters), fmt::format_error) << spec;
  }
  for (const char* spec : {"{:p}", "{:rr}", "{:l}"}) {
    EXPECT_THROW((void)fmt::format(fmt::runtime(spec), FujitsuDA4ClientJobStatusEnum::Done), fmt::format_error)
        << spec;
  }
}

// Scalars stand in for records: a number or bool becomes a record with that energy (true gives
// 1.0). A frequency of 2.9 is cut to 2, and an error of -7.9 to code -7. An array of character
// codes becomes the message text. A job id may be a bare string or an object whose extra keys are
// ignored.
TEST(FujitsuAnswers, RecordsFromScalars) {
  const FujitsuDA4ClientResult result =
      ParseFujitsuQuboResponse(R"({"qubo_solution":{"progress":[3,true],"solutions":[2.5,{"frequency":2.9}]},
                                   "message":[104,105]})",
                               {});
  ASSERT_EQ(result.qubo_solution.progress.size(), 2u);
  EXPECT_EQ(result.qubo_solution.progress[0].energy, 3.0);
  EXPECT_EQ(result.qubo_solution.progress[1].energy, 1.0);
  ASSERT_EQ(result.qubo_solution.solutions.size(), 2u);
  EXPECT_EQ(result.qubo_solution.solutions[0].energy, 2.5);
  EXPECT_EQ(result.qubo_solution.solutions[1].frequency, 2);
  EXPECT_EQ(result.message, "hi");
  EXPECT_EQ(ParseFujitsuJobId(R"("j1")", {}).job_id, "j1");
  EXPECT_EQ(ParseFujitsuJobId(R"({"job_id":"j2","x":1})", {}).job_id, "j2");
  EXPECT_EQ(ParseFujitsuCommonError(R"({"error":-7.9})", {}).error.code, -7);
  const FujitsuDA4ClientMessage message = ParseFujitsuMessage(R"({"message":["m",{"detail":"d"}]})", {});
  ASSERT_EQ(message.message.size(), 2u);
  EXPECT_EQ(message.message[0].message, "m");
  EXPECT_EQ(message.message[1].detail, "d");
}

TEST(FujitsuAnswers, ErrorTexts) {
  // Returns the text of the runtime_error that the parse raises with a SecretMask, or "no error"
  // if the parse returns.
  const auto error = [](auto parse, const char* text) -> std::string {
    try {
      (void)parse(text, SecretMask());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  // Each text names the innermost type that failed and the JSON kind it was given. An array
  // element of a string field fails as char, and a code beyond int range fails as int. A control
  // character in an enum string is shown escaped.
  EXPECT_EQ(error(ParseFujitsuJobId, "3"), "libtavo::FujitsuDA4ClientJobID is not constructible from JSON integer");
  EXPECT_EQ(error(ParseFujitsuJobId, R"({"job_id":true})"),
            "std::basic_string<char> is not constructible from JSON bool");
  EXPECT_EQ(error(ParseFujitsuJobId, R"({"job_id":["a"]})"), "char is not constructible from JSON string");
  EXPECT_EQ(error(ParseFujitsuJobStatus, R"("Done")"),
            "libtavo::FujitsuDA4ClientJobStatus is not constructible from JSON string");
  EXPECT_EQ(error(ParseFujitsuJobStatusList, R"({"job_status_list":[1.5]})"),
            "libtavo::FujitsuDA4ClientJobStatusInfo is not constructible from JSON number");
  EXPECT_EQ(error(ParseFujitsuJobStatusList, R"({"job_status_list":null})"),
            "std::vector<libtavo::FujitsuDA4ClientJobStatusInfo> is not constructible from JSON null");
  EXPECT_EQ(error(ParseFujitsuMessage, R"({"message":[[]]})"),
            "libtavo::FujitsuDA4ClientMessage::Messages is not constructible from JSON array");
  EXPECT_EQ(error(ParseFujitsuCommonError, R"({"error":"x"})"),
            "libtavo::FujitsuDA4ClientCommonError::Error is not constructible from JSON string");
  EXPECT_EQ(error(ParseFujitsuCommonError, R"({"error":{"code":3000000000}})"),
            "int is not constructible from JSON integer");
  EXPECT_EQ(error(ParseFujitsuJobStatus, R"({"status":"Done\u0007"})"),
            "JSON string, Done\\x07, is not convertible to FujitsuDA4ClientJobStatusEnum");
}
