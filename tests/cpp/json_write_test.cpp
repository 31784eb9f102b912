#include "net/json_read.hpp"
#include "net/json_write.hpp"

#include <gtest/gtest.h>
#include <rapidjson/prettywriter.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace libtavo;

namespace {

constexpr const char* kNanOrInf = "write JSON error: nan or inf number is not allowed";

template <class F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The same calls into any RapidJSON-like writer: nesting, empty containers, every number kind, the
// doubles whose shortest forms differ most (the last two read back exactly only at full precision),
// strings with escapes, raw bytes and a NUL, and an infinity written raw as a setting writes it.
template <class Writer>
void WriteSample(Writer& w) {
  w.StartObject();
  w.Key("empty", 5);
  w.StartObject();
  w.EndObject();
  w.Key("list", 4);
  w.StartArray();
  w.StartArray();
  w.EndArray();
  w.Int(-7);
  w.Uint(7);
  w.Int64(std::numeric_limits<std::int64_t>::min());
  w.Uint64(std::numeric_limits<std::uint64_t>::max());
  for (const double d : {0.0, -0.0, 0.1, 1.0 / 3, 2.0, -2.5, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, 123456789.0,
                         0.45812455122160236, 5.409760742964738e124})
    w.Double(d);
  w.Bool(true);
  w.Null();
  w.EndArray();
  const std::string text = "q\"\\/\n\t\x01 caf\xc3\xa9 \xff\xfe";
  const std::string with_nul("a\0b", 3);
  w.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  w.String(with_nul.data(), static_cast<rapidjson::SizeType>(with_nul.size()));
  w.Key("limit", 5);
  w.RawValue("-Infinity", 9, rapidjson::kNumberType);
  w.Key("nested", 6);
  w.StartArray();
  w.StartObject();
  w.Key("a", 1);
  w.StartArray();
  w.Double(1.5);
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

}  // namespace

TEST(JsonWriter, TextsMatchRapidJsonsCompactAndIndentedWriters) {
  JsonWriter w;
  WriteSample(w);

  rapidjson::StringBuffer compact_buffer;
  rapidjson::Writer<rapidjson::StringBuffer> compact(compact_buffer);
  WriteSample(compact);
  rapidjson::StringBuffer indented_buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> indented(indented_buffer);
  indented.SetIndent(' ', 4);
  WriteSample(indented);

  EXPECT_EQ(w.Text(), std::string(compact_buffer.GetString(), compact_buffer.GetSize()));
  EXPECT_EQ(w.Text(JsonLayout::Indented), std::string(indented_buffer.GetString(), indented_buffer.GetSize()));
  EXPECT_EQ(std::move(w).Finish().text(), std::string(compact_buffer.GetString(), compact_buffer.GetSize()));
}

TEST(JsonWriter, RefusedNumberThrowsWhenTheTextIsTaken) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.StartArray();
    EXPECT_FALSE(w.Double(bad));
    EXPECT_TRUE(w.Double(1.0));
    w.EndArray();
    EXPECT_TRUE(w.refused());
    EXPECT_EQ(ThrownText([&] { w.Text(); }), kNanOrInf);
    EXPECT_EQ(ThrownText([&] { w.Text(JsonLayout::Indented); }), kNanOrInf);
    const WrittenJson kept = std::move(w).Finish();
    EXPECT_EQ(ThrownText([&] { (void)kept.text(); }), kNanOrInf);
  }
  // Embedded, the inner writer's refusal is the outer's.
  JsonWriter inner;
  inner.StartArray();
  inner.Double(std::nan(""));
  inner.EndArray();
  JsonWriter outer;
  outer.StartObject();
  outer.Key("x");
  outer.RawValue(inner, rapidjson::kArrayType);
  outer.EndObject();
  EXPECT_EQ(ThrownText([&] { outer.Text(); }), kNanOrInf);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> raw(buffer);
  EXPECT_EQ(ThrownText([&] { WriteFiniteDouble(raw, std::nan("")); }), kNanOrInf);
}

TEST(WrittenJson, MovesKeepTheText) {
  JsonWriter w(4);
  w.StartArray();
  for (int i = 0; i < 1000; ++i) w.Int(i);
  w.EndArray();
  const std::string expected = w.Text();
  WrittenJson first = std::move(w).Finish();
  const char* data = first.text().data();
  WrittenJson second(std::move(first));
  EXPECT_EQ(second.text(), expected);
  EXPECT_EQ(second.text().data(), data);
}

namespace {

struct Pair {
  double x = 0.0;
  std::string name;
  bool flag = false;
};

void ReadNumber(const rapidjson::Value& v, double& out) { out = v.GetDouble(); }
void ReadName(const rapidjson::Value& v, std::string& out) { out = JsonText(v); }
void ReadFlag(const rapidjson::Value& v, bool& out) { out = v.GetBool(); }

constexpr JsonField<Pair> kPairFields[] = {
    MakeJsonField<&Pair::x, ReadNumber, WriteJsonNumber>("x"),
    MakeJsonField<&Pair::name, ReadName>("name"),  // read only
    MakeJsonField<&Pair::flag, ReadFlag, WriteJsonBoolean>("flag"),
};
constexpr JsonRecord<Pair> kPair{"Pair", kPairFields};

}  // namespace

TEST(JsonFields, OneTableReadsAndWrites) {
  Pair pair;
  ReadJsonMembers(ParseJson(R"({"flag":true,"name":"n","x":2.5})", "{reason}"), kPair.fields, pair);
  EXPECT_EQ(pair.x, 2.5);
  EXPECT_EQ(pair.name, "n");
  EXPECT_TRUE(pair.flag);
  JsonWriter w;
  WriteJsonObject(w, kPair.fields, pair);
  EXPECT_EQ(w.Text(), R"({"x":2.5,"flag":true})");
}
