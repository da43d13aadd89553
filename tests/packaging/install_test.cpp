// `cmake --install`: what lands where, under any prefix chosen at install time, and the relay's
// systemd unit as systemd's own tools judge it.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "packaging/packaging_support.hpp"

namespace lumbro::test {
namespace {

namespace fs = std::filesystem;

// Installs the build under `prefix`, inside DESTDIR `root` when that is not empty.
void install(const std::string& root, const std::string& prefix) {
    auto cmake = find_program("cmake");
    if (!cmake) throw std::runtime_error("cmake is not on PATH");
    RunOptions options;
    options.args = {"--install", LUMBRO_BINARY_DIR, "--prefix", prefix};
    options.env["DESTDIR"] = root;
    auto r = run(*cmake, options);
    if (r.status != 0) throw std::runtime_error("cmake --install failed: " + r.out + r.err);
}

// The files under `root`, relative to it.
Names files_under(const std::string& root) {
    Names files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    return files;
}

TEST(Install, EverythingUnderThePrefixChosenAtInstallTime) {
    for (std::string prefix : {"/usr", "/opt/lumbro"}) {
        SCOPED_TRACE(prefix);
        TempDir root;
        auto p = prefix.substr(1);
        Names expected{
            p + "/bin/lumbro",
            p + "/bin/lumbro-relay",
            p + "/share/man/man1/lumbro.1",
            p + "/share/man/man8/lumbro-relay.8",
            p + "/share/bash-completion/completions/lumbro",
            p + "/share/bash-completion/completions/lumbro-relay",
            p + "/share/zsh/site-functions/_lumbro",
            p + "/share/zsh/site-functions/_lumbro-relay",
            p + "/share/fish/vendor_completions.d/lumbro.fish",
            p + "/share/fish/vendor_completions.d/lumbro-relay.fish",
            p + "/lib/systemd/system/lumbro-relay.service",
            p + "/share/doc/lumbro-relay/examples/tokens",
        };
        install(root.path(), prefix);
        EXPECT_EQ(difference(expected, files_under(root.path()), "the installed tree"), "");

        auto unit = read_file(root.file(p + "/lib/systemd/system/lumbro-relay.service"));
        EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/lumbro-relay "), std::string::npos) << unit;
        auto version = run(root.file(p + "/bin/lumbro"), invocation({"--version"}));
        EXPECT_EQ(version.out, "lumbro 0.1.0\n");
    }
}

// The relay's own tokens example is read by the relay, and holds no token that works.
TEST(Install, TokensExampleIsATokensFileWithoutTokens) {
    auto r = run(LUMBRO_RELAY_BIN,
                 invocation({"--listen", "127.0.0.1:0", "--tokens-file", source_path("dist/tokens.example")},
                            {{"LUMBRO_RELAY_TOKENS", std::nullopt}}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no access token configured"), std::string::npos) << r.err;
}

// Installed under a real prefix (not a DESTDIR), so that the unit's program exists where the
// unit says and its manual page is found: verify checks both.
class RelayUnit : public ::testing::Test {
protected:
    void SetUp() override {
        auto analyze = find_program("systemd-analyze");
        if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
        analyze_ = *analyze;
        install("", prefix.path());
        unit_ = prefix.file("lib/systemd/system/lumbro-relay.service");
    }
    RunResult analyze(std::vector<std::string> args) {
        args.push_back(unit_);
        return run(analyze_, invocation(args, {{"MANPATH", prefix.file("share/man")}}));
    }
    TempDir prefix;
    std::string analyze_, unit_;
};

TEST_F(RelayUnit, PassesSystemdAnalyzeVerify) {
    auto r = analyze({"verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The sandbox: systemd's own exposure score (0 for a fully locked-down service, 10 for none)
// stays at 2.0 or below, and the unit keeps the settings it is built around.
TEST_F(RelayUnit, IsSandboxed) {
    auto r = analyze({"security", "--offline=true", "--threshold=20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto unit = read_file(unit_);
    for (const char* line : {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict",
                             "CapabilityBoundingSet=\n", "Restart=on-failure",
                             "LoadCredential=tokens:/etc/lumbro-relay/tokens"})
        EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
}

// The Debian package's version is the programs' version.
TEST(Install, DebianChangelogHasTheProgramsVersion) {
    auto changelog = read_file(source_path("debian/changelog"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(changelog, m, std::regex(R"(^lumbro \(([^)-]+)(-[^)]*)?\))")));
    EXPECT_EQ(run(LUMBRO_BIN, invocation({"--version"})).out, "lumbro " + m[1].str() + "\n");
    EXPECT_EQ(run(LUMBRO_RELAY_BIN, invocation({"--version"})).out, "lumbro-relay " + m[1].str() + "\n");
}

}  // namespace
}  // namespace lumbro::test
