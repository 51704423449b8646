// Every role that the mock gateway's manifest declares, run as the platform runs it: through the adapter
// runtime, with the built mock-session.exe and the qim.exe beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "env.hpp"
#include "fs.hpp"
#include "info.hpp"
#include "manifest.hpp"
#include "perch.hpp"
#include "runtime.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MockGatewayRoles, EveryDeclaredRoleRunsWithTheBuiltPrograms) {
  auto home = qim::sys::TempDir::create("mock-gateway-roles-");
  ASSERT_TRUE(home);
  const std::optional<std::string> old_home = qim::sys::env_var("QIM_HOME");
  qim::sys::set_env("QIM_HOME", home->path().string());

  auto text = qim::sys::read_file(MOCK_GATEWAY_MANIFEST);
  ASSERT_TRUE(text) << text.error().to_string();
  auto manifest = qim::runtime::Manifest::parse(*text);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  qim::runtime::AdapterRuntime runtime(std::move(*manifest));
  // The manifest names its program bare, as an installed adapter does; the build folder holds it.
  runtime.dir = fs::path(MOCK_SESSION_EXE_PATH).parent_path();

  const qim::runtime::RoleVars vars{{"id", "ruravuze-gw"}, {"session_id", "sid-gw-1"}};
  const auto roles = runtime.manifest.session.roles();
  ASSERT_FALSE(roles.empty());
  for (const auto& [name, role] : roles) {
    SCOPED_TRACE(std::string(name));
    fs::remove_all(qim::store::perch_dir("ruravuze-gw"));
    auto out = runtime.run(name, vars, 30s);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->success()) << "code " << out->code.value_or(-1) << "\n" << out->stderr;
    const auto info = qim::store::read_info(qim::store::perch_dir("ruravuze-gw"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, "sid-gw-1");
    EXPECT_EQ(info->state, "gateway");
    EXPECT_EQ(info->adapter, std::optional<std::string>("mock-gateway"));
  }

  if (old_home) {
    qim::sys::set_env("QIM_HOME", *old_home);
  } else {
    qim::sys::remove_env("QIM_HOME");
  }
}

}  // namespace
