#include "doctor/doctor.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace corvane::doctor {
namespace {

// A machine where every check is ok.
Facts healthy() {
  Facts facts;
  facts.host.free_bytes = 5ull * 1'073'741'824;
  facts.host.home_mode = 0700;
  facts.host.credential_mode = 0600;
  facts.host.systemd = true;
  facts.host.home_owner = Owner::This;
  facts.user = "dev";
  facts.linger = Linger::Yes;
  facts.unit = service::UnitState{true, "active", "enabled"};
  facts.bwrap = Path("/usr/bin/bwrap");
  facts.socat = Path("/usr/bin/socat");
  facts.runtime = std::string("srt 0.0.83 at /usr/local/bin/srt");
  facts.hooks = Path("/home/dev/.local/bin/corvane");
  detect::EngineInfo claude;
  claude.engine = engine::Engine::ClaudeCode;
  claude.path = "/usr/bin/claude";
  claude.version = "2.1.3";
  claude.signed_in = true;
  detect::EngineInfo codex;
  codex.engine = engine::Engine::Codex;
  codex.path = "/usr/bin/codex";
  codex.signed_in = true;
  facts.engines = {claude, codex};
  facts.paired = std::optional<std::string>("mch_1");
  facts.dns = Resolves{};
  facts.cloud = Reached{};
  facts.clock = Measured{0};
  return facts;
}

const Check& named(const std::vector<Check>& list, std::string_view name) {
  for (const auto& check : list)
    if (check.name == name)
      return check;
  throw std::runtime_error("no check " + std::string(name));
}

TEST(DoctorChecks, AHealthyMachineIsOkInCatalogueOrder) {
  auto list = checks(healthy(), "/home/dev/.corvane");
  std::vector<std::string_view> names;
  for (const auto& check : list) {
    names.push_back(check.name);
    EXPECT_EQ(check.verdict, Verdict::Ok) << check.name << ": " << check.said;
  }
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"unit", "linger", "user namespaces", "apparmor", "bwrap",
                                           "socat", "srt", "hooks", "claude", "codex", "paired",
                                           "proxy", "dns", "cloud", "clock", "store", "disk"}));
  EXPECT_EQ(named(list, "claude").said, "2.1.3 at /usr/bin/claude, signed in");
  EXPECT_EQ(named(list, "codex").said, "found at /usr/bin/codex, signed in");
  EXPECT_EQ(named(list, "disk").said, "5 GiB free");
}

TEST(DoctorChecks, EachFactStateHasItsRow) {
  struct Row {
    std::string name;
    std::function<void(Facts&)> change;
    std::string_view check;
    Verdict verdict;
    std::string said;
    std::optional<std::string> fix;
  };
  const std::string home = "/home/dev/.corvane";
  const std::vector<Row> rows{
      {"unit missing", [](Facts& f) { f.unit.reset(); }, "unit", Verdict::Warn,
       "no corvane.service for this account", "corvane service install"},
      {"unit failed",
       [](Facts& f) {
         f.unit = service::UnitState{true, "failed", "enabled"};
       },
       "unit", Verdict::Fail, "corvane.service is failed",
       "systemctl --user restart corvane.service, then journalctl --user -u corvane"},
      {"unit unknown",
       [](Facts& f) {
         f.unit = service::UnitState{true, std::nullopt, {}};
       },
       "unit", Verdict::Fail, "corvane.service is not known to the user manager",
       "systemctl --user restart corvane.service, then journalctl --user -u corvane"},
      {"no linger",
       [](Facts& f) {
         f.linger = Linger::No;
         f.user.reset();
       },
       "linger", Verdict::Fail, "<you>'s services stop when the last session ends",
       "sudo loginctl enable-linger <you>"},
      {"linger unknown", [](Facts& f) { f.linger = Linger::Unknown; }, "linger", Verdict::Warn,
       "loginctl did not say whether the account lingers",
       "loginctl show-user dev --property=Linger"},
      {"both namespaces off",
       [](Facts& f) {
         f.host.max_user_namespaces = "0";
         f.host.unprivileged_userns_clone = "0";
       },
       "user namespaces", Verdict::Fail, "user.max_user_namespaces is 0, so no box can be made",
       "sudo sysctl -w user.max_user_namespaces=15000, and keep it in /etc/sysctl.d/"},
      {"clone off", [](Facts& f) { f.host.unprivileged_userns_clone = "0"; }, "user namespaces",
       Verdict::Fail, "kernel.unprivileged_userns_clone is 0, so no box can be made",
       "sudo sysctl -w kernel.unprivileged_userns_clone=1, and keep it in /etc/sysctl.d/"},
      {"zero with a blank", [](Facts& f) { f.host.max_user_namespaces = "0 "; }, "user namespaces",
       Verdict::Ok, "an unprivileged account can make a box", std::nullopt},
      {"apparmor nests",
       [](Facts& f) {
         f.host.apparmor_restricts = "1";
         f.host.apparmor_profile = true;
       },
       "apparmor", Verdict::Ok,
       "AppArmor restricts user namespaces and the Corvane profile lets the box nest",
       std::nullopt},
      {"apparmor restricts", [](Facts& f) { f.host.apparmor_restricts = "1"; }, "apparmor",
       Verdict::Fail,
       "AppArmor restricts unprivileged user namespaces and no Corvane profile is loaded",
       "sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0, and keep it in "
       "/etc/sysctl.d/"},
      {"apparmor 01", [](Facts& f) { f.host.apparmor_restricts = "01"; }, "apparmor", Verdict::Ok,
       "no AppArmor restriction on user namespaces", std::nullopt},
      {"bwrap with a channel",
       [](Facts& f) {
         f.bwrap.reset();
         f.install_line = "curl -fsSL https://dl/x | sh";
       },
       "bwrap", Verdict::Fail, "not found on PATH",
       "run `curl -fsSL https://dl/x | sh` as root or as a user with sudo"},
      {"socat plain", [](Facts& f) { f.socat.reset(); }, "socat", Verdict::Fail,
       "not found on PATH", "sudo apt install socat (or dnf install socat)"},
      {"bwrap plain", [](Facts& f) { f.bwrap.reset(); }, "bwrap", Verdict::Fail,
       "not found on PATH", "sudo apt install bubblewrap (or dnf install bubblewrap)"},
      {"srt",
       [](Facts& f) {
         f.runtime = Unboxed{"no srt", "install it"};
       },
       "srt", Verdict::Fail, "no srt", "install it"},
      {"hooks hidden",
       [](Facts& f) {
         f.hooks = Unreached{Unreached::Kind::Hidden, "hidden", ""};
       },
       "hooks", Verdict::Fail, "hidden",
       "install Corvane with its installer, then start it from where the installer put it"},
      {"hooks own fix",
       [](Facts& f) {
         f.hooks = Unreached{Unreached::Kind::WithFix, "other build", "rebuild"};
       },
       "hooks", Verdict::Fail, "other build", "rebuild"},
      {"hooks other",
       [](Facts& f) {
         f.hooks = Unreached{Unreached::Kind::Other, "odd", ""};
       },
       "hooks", Verdict::Fail, "odd",
       "start corvane from its installed path, then run corvane doctor again"},
      {"claude signed out", [](Facts& f) { f.engines[0].signed_in = false; }, "claude",
       Verdict::Warn, "found at /usr/bin/claude and not signed in",
       "sign in as this account: claude, then /login"},
      {"no codex", [](Facts& f) { f.engines.pop_back(); }, "codex", Verdict::Warn,
       "not found on PATH",
       "install codex for this account, then sign in: codex login --device-auth"},
      {"second claude unread",
       [](Facts& f) {
         auto second = f.engines[0];
         second.signed_in = false;
         f.engines.push_back(second);
       },
       "claude", Verdict::Ok, "2.1.3 at /usr/bin/claude, signed in", std::nullopt},
      {"not paired", [](Facts& f) { f.paired = std::optional<std::string>{}; }, "paired",
       Verdict::Fail, "this machine is not paired", "corvane pair --kind server"},
      {"paired unreadable", [](Facts& f) { f.paired = Failed{"cannot read"}; }, "paired",
       Verdict::Fail, "cannot read", "corvane pair --kind server"},
      {"proxy", [](Facts& f) { f.proxy = std::optional<std::string>("http://p:3128"); }, "proxy",
       Verdict::Ok, "through http://p:3128", std::nullopt},
      {"proxy refused", [](Facts& f) { f.proxy = Failed{"bad proxy"}; }, "proxy", Verdict::Fail,
       "bad proxy", "name the proxy as http://[user:password@]host:port in HTTPS_PROXY"},
      {"dns alone", [](Facts& f) { f.dns = Failed{"no name"}; }, "dns", Verdict::Fail, "no name",
       "check /etc/resolv.conf and that the cloud's host is allowed out"},
      {"dns through a proxy",
       [](Facts& f) {
         f.dns = Failed{"no name"};
         f.proxy = std::optional<std::string>("http://p:3128");
       },
       "dns", Verdict::Warn, "no name, which the proxy may resolve for the runner",
       "check /etc/resolv.conf if the proxy does not resolve it"},
      {"dns unchecked", [](Facts& f) { f.dns = NotChecked{}; }, "dns", Verdict::Warn,
       "not checked: this machine names no cloud yet",
       "corvane pair --kind server --cloud <the Corvane api address, never the app's>, or set "
       "CORVANE_CLOUD to it"},
      {"cloud unreached", [](Facts& f) { f.cloud = Failed{"timed out"}; }, "cloud", Verdict::Fail,
       "timed out",
       "let outbound 443 reach the cloud's host and *.appsync-realtime-api.<region>.amazonaws.com, "
       "*.appsync-api.<region>.amazonaws.com"},
      {"cloud reached on a port of its own",
       [](Facts& f) {
         f.cloud_at = Asked{"http", 8080};
       },
       "cloud", Verdict::Ok, "reached over HTTP on 8080", std::nullopt},
      {"cloud unreached on a port of its own",
       [](Facts& f) {
         f.cloud = Failed{"timed out"};
         f.cloud_at = Asked{"https", 8443};
       },
       "cloud", Verdict::Fail, "timed out",
       "let outbound 8443 reach the cloud's host and "
       "*.appsync-realtime-api.<region>.amazonaws.com, "
       "*.appsync-api.<region>.amazonaws.com"},
      {"clock 60", [](Facts& f) { f.clock = Measured{-60}; }, "clock", Verdict::Ok,
       "within -60s of the cloud", std::nullopt},
      {"clock 61", [](Facts& f) { f.clock = Measured{61}; }, "clock", Verdict::Warn,
       "this machine's clock is 61s behind the cloud's: turn on time sync (`timedatectl set-ntp "
       "true`), since a skewed clock fails credential rotation",
       "sudo timedatectl set-ntp true"},
      {"clock -61", [](Facts& f) { f.clock = Measured{-61}; }, "clock", Verdict::Warn,
       "this machine's clock is 61s ahead of the cloud's: turn on time sync (`timedatectl "
       "set-ntp true`), since a skewed clock fails credential rotation",
       "sudo timedatectl set-ntp true"},
      {"clock lowest", [](Facts& f) { f.clock = Measured{INT64_MIN}; }, "clock", Verdict::Warn,
       "this machine's clock is 9223372036854775808s ahead of the cloud's: turn on time sync "
       "(`timedatectl set-ntp true`), since a skewed clock fails credential rotation",
       "sudo timedatectl set-ntp true"},
      {"no date", [](Facts& f) { f.clock = Measured{std::nullopt}; }, "clock", Verdict::Warn,
       "the cloud's answer carried no date to compare", "timedatectl status"},
      {"no home", [](Facts& f) { f.host.home_mode.reset(); }, "store", Verdict::Warn,
       "/home/dev/.corvane does not exist yet", "corvane pair --kind server"},
      {"stranger's home", [](Facts& f) { f.host.home_owner = Owner::Other; }, "store",
       Verdict::Fail, "/home/dev/.corvane belongs to another account",
       "the runner's home must be this account's own: sudo chown -R \"$USER\" /home/dev/.corvane"},
      {"open home", [](Facts& f) { f.host.home_mode = 0755; }, "store", Verdict::Fail,
       "/home/dev/.corvane is mode 755, readable by others", "chmod 700 /home/dev/.corvane"},
      {"open credential", [](Facts& f) { f.host.credential_mode = 0640; }, "store", Verdict::Fail,
       "the credential file is mode 640, readable by others",
       "chmod 600 /home/dev/.corvane/credential.json"},
      {"disk unread", [](Facts& f) { f.host.free_bytes.reset(); }, "disk", Verdict::Warn,
       "free space was not read", "df -h /home/dev/.corvane"},
      {"disk 100 MiB", [](Facts& f) { f.host.free_bytes = 104'857'600; }, "disk", Verdict::Warn,
       "100 MiB free under /home/dev/.corvane", "free space: sessions keep checkpoints there"},
      {"disk below 100 MiB", [](Facts& f) { f.host.free_bytes = 104'857'599; }, "disk",
       Verdict::Fail, "99 MiB free under /home/dev/.corvane",
       "free space: sessions keep checkpoints there"},
      {"disk 1 GiB", [](Facts& f) { f.host.free_bytes = 1'073'741'824; }, "disk", Verdict::Ok,
       "1 GiB free", std::nullopt},
  };
  for (const auto& row : rows) {
    auto facts = healthy();
    row.change(facts);
    const auto list = checks(facts, home);
    const auto& check = named(list, row.check);
    EXPECT_EQ(check.verdict, row.verdict) << row.name;
    EXPECT_EQ(check.said, row.said) << row.name;
    EXPECT_EQ(check.fix, row.fix) << row.name;
  }
}

TEST(DoctorChecks, WithoutSystemdTheUnitRowStandsAloneAndFixesKeepAPathOneWord) {
  auto facts = healthy();
  facts.host.systemd = false;
  facts.host.home_mode = 0750;
  auto list = checks(facts, "/home/u/my home/it's");
  EXPECT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0], (Check{"unit", Verdict::Ok,
                            "no systemd on this machine: the runner runs as `corvane daemon`",
                            std::nullopt}));
  EXPECT_EQ(list[1].name, "user namespaces");
  EXPECT_EQ(named(list, "store").fix, "chmod 700 '/home/u/my home/it'\\''s'");
  facts.host.home_owner = Owner::Other;
  EXPECT_EQ(named(checks(facts, "/home/u/a b"), "store").fix,
            "the runner's home must be this account's own: sudo chown -R \"$USER\" '/home/u/a b'");
}

TEST(DoctorRendering, LinesAlignToTheLongestNameAndOnlyTheTextFormEscapes) {
  std::vector<Check> list{
      {"unit", Verdict::Ok, "fine", std::nullopt},
      {"user namespaces", Verdict::Fail, "bad \u202e here", std::string("do \x1b it")},
      {"dns", Verdict::Warn, "maybe", std::string("look")},
  };
  const auto text = rendered(list);
  EXPECT_EQ(text.substr(0, text.find('\n')), "ok    unit             fine");
  EXPECT_NE(text.find("\nwarn  dns              maybe  fix: look"), std::string::npos);
  EXPECT_EQ(text.find("\u202e"), std::string::npos);
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
  EXPECT_NE(text.find("FAIL  user namespaces  bad "), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  EXPECT_EQ(rendered_json(list), "[\n"
                                 "  {\n"
                                 "    \"name\": \"unit\",\n"
                                 "    \"verdict\": \"ok\",\n"
                                 "    \"said\": \"fine\"\n"
                                 "  },\n"
                                 "  {\n"
                                 "    \"name\": \"user namespaces\",\n"
                                 "    \"verdict\": \"fail\",\n"
                                 "    \"said\": \"bad \u202e here\",\n"
                                 "    \"fix\": \"do \\u001b it\"\n"
                                 "  },\n"
                                 "  {\n"
                                 "    \"name\": \"dns\",\n"
                                 "    \"verdict\": \"warn\",\n"
                                 "    \"said\": \"maybe\",\n"
                                 "    \"fix\": \"look\"\n"
                                 "  }\n"
                                 "]");
  EXPECT_EQ(rendered_json({}), "[]");
}

} // namespace
} // namespace corvane::doctor

namespace corvane::doctor {
namespace {

TEST(DoctorChecks, AHookProgramABoxCannotReachIsToldByItsKind) {
  using sandbox::SandboxError;
  auto hidden = Unreached::of(SandboxError(SandboxError::Kind::HookHidden, {"/opt/c"}));
  EXPECT_EQ(hidden.kind, Unreached::Kind::Hidden);
  EXPECT_NE(hidden.text.find("/opt/c"), std::string::npos) << hidden.text;
  auto other_build = Unreached::of(
      SandboxError(SandboxError::Kind::HookOtherBuild, {"/opt/hook", "/opt/c", "reinstall it"}));
  EXPECT_EQ(other_build.kind, Unreached::Kind::WithFix);
  EXPECT_EQ(other_build.fix, "reinstall it");
  auto replaceable = Unreached::of(
      SandboxError(SandboxError::Kind::HookReplaceable, {"/opt/hook", "/opt", "chown it"}));
  EXPECT_EQ(replaceable.kind, Unreached::Kind::WithFix);
  EXPECT_EQ(replaceable.fix, "chown it");
  auto odd = Unreached::of(SandboxError(SandboxError::Kind::HookUnloadable, {"no policy"}));
  EXPECT_EQ(odd.kind, Unreached::Kind::Other);
}

} // namespace
} // namespace corvane::doctor
