// scripts/install-deps against stand-ins for dpkg-query, apt-get, systemctl and sudo: which
// packages it installs, and which system services it stops afterwards.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "packaging/packaging_support.hpp"

namespace lumbro::test {
namespace {

// A machine as the stand-ins see it: installed packages in installed/, running services in
// active/, and every apt-get and systemctl stop call in calls.log. Installing nginx-light or
// unbound starts its service, as Debian does.
class InstallDeps : public ::testing::Test {
protected:
    TempDir machine;

    void SetUp() override {
        for (const char* dir : {"bin", "installed", "active"}) ::mkdir(machine.file(dir).c_str(), 0755);
        tool("dpkg-query", R"(for p; do :; done
[ -e "$MACHINE/installed/$p" ] && echo -n 'install ok installed')");
        tool("apt-get", R"(echo "apt-get $*" >>"$MACHINE/calls.log"
[ "$1" = install ] || exit 0
for p; do
  case $p in -*|install) continue ;; esac
  touch "$MACHINE/installed/$p"
  case $p in nginx-light) touch "$MACHINE/active/nginx" ;; unbound) touch "$MACHINE/active/unbound" ;; esac
done)");
        tool("systemctl", R"(case $1 in
  is-active) [ -e "$MACHINE/active/${!#}" ] ;;
  stop) echo "systemctl stop $2" >>"$MACHINE/calls.log"; rm -f "$MACHINE/active/$2" ;;
esac)");
        tool("sudo", R"("$@")");
    }

    void tool(const std::string& name, const std::string& body) {
        write_file(machine.file("bin/" + name), "#!/bin/bash\n" + body + "\n");
        ::chmod(machine.file("bin/" + name).c_str(), 0755);
    }

    // Every package of the full list installed, but those in `missing`.
    void have_all_but(const std::vector<std::string>& missing) {
        auto list = run("/bin/bash", invocation({source_path("scripts/install-deps"), "--list"}));
        std::istringstream names(list.out);
        for (std::string name; std::getline(names, name);)
            if (std::find(missing.begin(), missing.end(), name) == missing.end())
                write_file(machine.file("installed/" + name), "");
    }
    void running(const std::string& service) { write_file(machine.file("active/" + service), ""); }
    bool is_running(const std::string& service) {
        struct stat st {};
        return ::stat(machine.file("active/" + service).c_str(), &st) == 0;
    }
    std::string calls() {
        struct stat st {};
        return ::stat(machine.file("calls.log").c_str(), &st) == 0 ? read_file(machine.file("calls.log")) : "";
    }

    RunResult install_deps(std::vector<std::string> args = {}) {
        args.insert(args.begin(), source_path("scripts/install-deps"));
        return run("/bin/bash", invocation(args, {{"MACHINE", machine.path()},
                                         {"PATH", machine.file("bin") + ":/usr/bin:/bin"}}));
    }
};

TEST_F(InstallDeps, NothingMissingInstallsAndStopsNothing) {
    have_all_but({});
    running("nginx");
    auto r = install_deps();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(is_running("nginx"));
}

TEST_F(InstallDeps, StopsTheServicesItStarted) {
    have_all_but({"nginx-light", "unbound", "wrk"});
    auto r = install_deps();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(calls().find("apt-get install -y -qq --no-install-recommends unbound nginx-light wrk\n"),
              std::string::npos)
        << calls();
    EXPECT_FALSE(is_running("nginx"));
    EXPECT_FALSE(is_running("unbound"));
}

// The user's own services: running before the script started (from this package or from
// another that provides the same service), they are never stopped.
TEST_F(InstallDeps, LeavesServicesThatWereRunningAlone) {
    have_all_but({"nginx-light", "unbound"});
    running("nginx");  // another nginx package, say nginx-full
    auto r = install_deps();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls().find("systemctl stop nginx"), std::string::npos) << calls();
    EXPECT_TRUE(is_running("nginx"));
    EXPECT_FALSE(is_running("unbound"));
}

// `install-deps programs` asks only for what building the programs needs.
TEST_F(InstallDeps, ProgramsOnlyLeavesTestToolsOut) {
    auto r = install_deps({"programs"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto log = calls();
    EXPECT_NE(log.find(" g++ "), std::string::npos) << log;
    EXPECT_NE(log.find(" scdoc "), std::string::npos) << log;
    for (const char* other : {"unbound", "nginx-light", "clang-19", "lintian"})
        EXPECT_EQ(log.find(other), std::string::npos) << other;
}

}  // namespace
}  // namespace lumbro::test
