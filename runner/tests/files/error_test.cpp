// What the cloud is told for each failure of the file hosts, and how a host's failure object
// is read.

#include "files/error.hpp"

#include <gtest/gtest.h>

namespace corvane::files {
namespace {

using Refused = cloud::protocol::FileOutcome::Refused;

Refused refused_of(const FilesError& error) {
  return std::get<Refused>(error.outcome().outcome);
}

TEST(FilesError, EveryVariantReachesTheCloudWithItsCodeAndStatus) {
  struct Row {
    FilesError error;
    std::string code;
    std::uint16_t status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {FilesError::admission("the folder /x is under no root"), "admission", 403,
       "the folder /x is under no root"},
      {FilesError::sandbox(sandbox::SandboxError::outside_box("no bwrap")), "sandbox", 503,
       sandbox::SandboxError::outside_box("no bwrap").message()},
      {FilesError::library("gone"), "library", 503,
       "Corvane serves a machine's folder only with its file library beside the sandbox "
       "runtime, where root alone can change it: gone"},
      {FilesError::prepare("/p", "denied"), "prepare", 500,
       "cannot prepare the files host: /p: denied"},
      {FilesError::refused("bad_request", "no such op", 400), "bad_request", 400, "no such op"},
      {FilesError::ended(), "ended", 503, "the files host ended before it answered"},
      {FilesError::busy(), "busy", 503,
       "Corvane holds 64 machine folders open at once, and every one is in use"},
      {FilesError::crowded(), "crowded", 503,
       "Corvane carries at most 64 file calls at once on this machine; try again when one ends"},
      {FilesError::repeated(), "repeated", 409, "a file call with this id is already running"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const auto refused = refused_of(row.error);
    EXPECT_EQ(refused.code, row.code);
    EXPECT_EQ(refused.status_code, row.status);
    EXPECT_EQ(refused.message, row.message);
  }
}

TEST(FilesError, AHostsFailureIsReadWithinItsBounds) {
  struct Row {
    std::string failure;
    std::string code;
    std::uint16_t status;
    std::string message;
  };
  const std::string long_code(70, 'c');
  const std::vector<Row> rows = {
      {R"({"code":"bad_request","message":"m","statusCode":404})", "bad_request", 404, "m"},
      {R"({"code":"x","message":"m","statusCode":399})", "x", 500, "m"},
      {R"({"code":"x","message":"m","statusCode":600})", "x", 500, "m"},
      {R"({"code":"x","message":"m","statusCode":70000})", "x", 500, "m"},
      {R"({"code":"x","message":"m","statusCode":-1})", "x", 500, "m"},
      {R"({"code":"x","message":"m","statusCode":"500"})", "x", 500, "m"},
      {R"({"code":"x","message":"m","statusCode":404.5})", "x", 500, "m"},
      {R"({"code":")" + long_code + R"(","message":"m","statusCode":400})", std::string(64, 'c'),
       400, "m"},
      {R"({"code":"","message":"m","statusCode":400})", "unknown", 400, "m"},
      {R"({"code":7,"message":"m"})", "unknown", 500, "m"},
      {R"({"code":"x","message":"  ","statusCode":503})", "x", 503,
       "the files host refused the call (x):   "},
      {R"(null)", "unknown", 500, "the files host refused the call (unknown): "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    const auto refused = refused_of(refusal_of(json::Value::parse(row.failure)));
    EXPECT_EQ(refused.code, row.code);
    EXPECT_EQ(refused.status_code, row.status);
    EXPECT_EQ(refused.message, row.message);
  }
}

} // namespace
} // namespace corvane::files
