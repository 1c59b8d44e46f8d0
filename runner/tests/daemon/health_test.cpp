// The health endpoint's routes and its metrics text.

#include <gtest/gtest.h>

#include "daemon/health.hpp"

namespace corvane::daemon::health {
namespace {

const std::string plain = "text/plain; charset=utf-8";

TEST(HealthAnswer, RoutesEachRequest) {
  Facts unlinked{std::nullopt, "1.5767.0", 0, false};
  Facts linked{std::nullopt, "1.5767.0", 0, true};
  struct Case {
    std::string method, path;
    const Facts& facts;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/healthz", unlinked, 405, "only GET is answered\n"},
      {"PUT", "/nowhere", unlinked, 405, "only GET is answered\n"},
      {"GET", "/healthz", unlinked, 200, "ok\n"},
      {"HEAD", "/healthz", unlinked, 200, "ok\n"},
      {"GET", "/healthz/", unlinked, 404, "not found\n"},
      {"GET", "/HEALTHZ", unlinked, 404, "not found\n"},
      {"GET", "/readyz", unlinked, 503, "not linked to the cloud\n"},
      {"GET", "/readyz", linked, 200, "linked\n"},
      {"GET", "/", unlinked, 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = answer(c.method, c.path, c.facts);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, plain);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(HealthAnswer, MetricsCarryTheLastHeardAgeOnlyOnceHeard) {
  Facts never{std::nullopt, "1.5767.0", 2, true};
  auto got = answer("GET", "/metrics", never);
  EXPECT_EQ(got.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got.body, "# TYPE corvane_up gauge\n"
                      "corvane_up 1\n"
                      "# TYPE corvane_build_info gauge\n"
                      "corvane_build_info{version=\"1.5767.0\"} 1\n"
                      "# TYPE corvane_link_connected gauge\n"
                      "corvane_link_connected 1\n"
                      "# TYPE corvane_sessions_running gauge\n"
                      "corvane_sessions_running 2\n");
  Facts heard{7, "1.5767.0", 0, false};
  EXPECT_TRUE(answer("GET", "/metrics", heard)
                  .body.ends_with("corvane_sessions_running 0\n"
                                  "# TYPE corvane_link_last_heard_age_seconds gauge\n"
                                  "corvane_link_last_heard_age_seconds 7\n"));
}

} // namespace
} // namespace corvane::daemon::health
