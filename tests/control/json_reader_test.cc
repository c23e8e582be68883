/*
 * JSON text is decoded into a DesiredResp through a list of field descriptions that readJson
 * matches against the keys it meets. The descriptions point straight into the target, and nested
 * records supply theirs through a callback, so structure is built as the text is read. Values are
 * checked for type, unknown keys are skipped, and a failure comes back as an error beginning with
 * "json: ".
 */
#include "control/json_reader.h"

#include <gtest/gtest.h>

#include "control/worker_api.h"

namespace kavro::control {
namespace {

// The desired-state record is the reader's real user; decode through a tiny server-less path.
Result<DesiredResp> decode(const std::string& body) {
  // Declared before the field list, which stores pointers into it and must not outlive it.
  DesiredResp resp;
  JsonFields fields = {
      JsonField::flag_("ok", &resp.OK),
      JsonField::record_("project",
                         [&] {
                           return JsonFields{JsonField::text_("git_url", &resp.Project.GitURL),
                                             JsonField::text_("id", &resp.Project.ID),
                                             JsonField::ignoredObject_("config_json")};
                         }),
      JsonField::record_("deployment",
                         [&] {
                           // Runs only when the key holds an object, so null or a missing key
                           // leaves the optional empty while "{}" creates it. The test for an
                           // existing value keeps what an earlier duplicate key filled in, and
                           // emplace has to come before the addresses below are taken.
                           if (!resp.Deployment) resp.Deployment.emplace();
                           return JsonFields{JsonField::text_("git_sha", &resp.Deployment->GitSHA),
                                             JsonField::text_("git_ref", &resp.Deployment->GitRef)};
                         }),
  };
  if (auto s = readJson(body, fields); !s) return fail(s.error());
  return resp;
}

TEST(JsonReader, FillsFieldsAndSkipsTheRest) {
  auto r = decode(R"({"ok":true,"extra":{"a":[1,{"b":null}]},"project":{"git_url":"u","id":"p",
                      "config_json":{"k":[1,2,{"x":"y"}]}},"deployment":{"git_sha":"abc","more":[]}} trailing)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Project.GitURL, "u");
  EXPECT_EQ(r->Project.ID, "p");
  ASSERT_TRUE(r->Deployment.has_value());
  EXPECT_EQ(r->Deployment->GitSHA, "abc");
}

TEST(JsonReader, MatchesKeysExactlyThenWithoutCase) {
  // Keys are taken in document order: the later one wins, whichever form it has.
  auto r = decode(R"({"deployment":{"GIT_SHA":"upper","git_ref":"r"},"DEPLOYMENT":{"Git_Ref":"later"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The second object, under DEPLOYMENT, merges into the first: it has no SHA, so "upper"
  // survives, while its Git_Ref replaces "r".
  EXPECT_EQ(r->Deployment->GitSHA, "upper");
  EXPECT_EQ(r->Deployment->GitRef, "later");
  auto exactLast = decode(R"({"deployment":{"git_sha":"a","GIT_SHA":"b"}})");
  ASSERT_TRUE(exactLast.has_value());
  EXPECT_EQ(exactLast->Deployment->GitSHA, "b");
}

TEST(JsonReader, NullAndMissingLeaveFieldsAlone) {
  // Null is accepted for a flag, text, record or the whole document, and it means "leave as is"
  // rather than "reset". The initial false and empty string therefore remain.
  struct Case {
    const char* body;
    bool hasDeployment;
  } cases[] = {
      {"{}", false},
      {R"({"deployment":null})", false},
      {R"({"deployment":{}})", true},
      {R"({"deployment":{"git_sha":null},"project":null,"ok":null})", true},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Deployment.has_value(), c.hasDeployment);
    EXPECT_FALSE(r->OK);
    if (r->Deployment) {
      EXPECT_EQ(r->Deployment->GitSHA, "");
    }
  }
}

TEST(JsonReader, TypeMismatchOrBrokenInputFails) {
  // There is no conversion between types: 1 or "true" is not a flag. The ignored config_json must
  // still be an object, so skipping its content does not skip its type. Empty and blank input fail
  // too, unlike "null", and so does a record cut off before its closing braces.
  for (const char* body : {
           R"({"deployment":{"git_sha":123}})",
           R"({"deployment":{"git_sha":true}})",
           R"({"deployment":{"git_sha":["a"]}})",
           R"({"ok":"true"})",
           R"({"ok":1})",
           R"({"project":"p"})",
           R"({"deployment":[]})",
           R"({"project":{"config_json":[1]}})",
           R"({"project":{"config_json":"x"}})",
           R"("ok")",
           "[]",
           "42",
           "",
           "   ",
           "ok",
           R"({"deployment":{"git_sha":"a")",
       }) {
    SCOPED_TRACE(body);
    auto r = decode(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
}

TEST(JsonReader, TypeErrorNamesTheField) {
  auto r = decode(R"({"deployment":{"git_sha":7}})");
  ASSERT_FALSE(r.has_value());
  // The message gives the JSON type found, the innermost key without its parent, and the type
  // wanted.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field \"git_sha\" of type string");
}

}  // namespace
}  // namespace kavro::control
