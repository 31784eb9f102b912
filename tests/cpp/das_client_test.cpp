/*
 * Tests DASClient's solve sequence against a fake solver handle installed through
 * SetSoanSolverMaker, which records every call it gets into the global state. The tests check the
 * order of calls and that set_param appears only when a parameter is set. They also check that the
 * solve call is timed, that the handle is freed after each failing call, that the response file
 * exists before the free, and the error raised when no maker is set. The text tests cover format
 * specs and that a copied client keeps its own settings.
 */
#include "clients/das/das_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace libtavo;

namespace {

// What the fake solver saw, and what it is told to do.
struct FakeState {
  std::vector<std::string> calls;
  std::string fail;  // the call that throws
  std::filesystem::path response;  // checked for existence when the solver is freed
  bool response_existed_at_free = false;
  std::chrono::milliseconds solve_time{0};
};

FakeState state;

class FakeSolver final : public SoanSolverHandle {
 public:
  FakeSolver() { Record("make"); }
  ~FakeSolver() override {
    state.calls.push_back("free");
    // The check runs here to show that the response file is written while the solver still exists.
    state.response_existed_at_free = !state.response.empty() && std::filesystem::exists(state.response);
  }
  void SetModel(const DASModel& model) override { Record(std::string("set_model ") + model.model_type()); }
  void SetParam(const DASClientParameters& parameters) override { Record("set_param " + SettingsJson(parameters)); }
  void Solve() override {
    Record("solve");
    // The sleep gives SolveCallIsTimed a known lower bound for the measured time.
    std::this_thread::sleep_for(state.solve_time);
  }
  void ReadResult(DASClientResult& result) override {
    Record("read");
    // A fixed answer, compared in the tests as spins {1,0} and execution_time 0.5, and as the JSON
    // written to the response file.
    result.spins = {1, 0};
    result.energy = -1.0;
    result.execution_time = 0.5;
  }

 private:
  static void Record(const std::string& call) {
    state.calls.push_back(call);
    // rfind(prefix, 0) == 0 is a prefix test. The emptiness check is needed because every call
    // starts with the empty prefix and would otherwise throw.
    if (call.rfind(state.fail, 0) == 0 && !state.fail.empty()) throw std::runtime_error("failed: " + call);
  }
};

std::unique_ptr<SoanSolverHandle> MakeFake() { return std::make_unique<FakeSolver>(); }

class DASClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // state is global and outlives each test, so it is reset before each one.
    state = FakeState{};
    SetSoanSolverMaker(&MakeFake);
    allocator = MakeAllocator();
    allocator->add_variable(VariableType::Binary, 0, 1);
    allocator->add_variable(VariableType::Binary, 0, 1);
  }
  // Unsets the maker so the fake does not stay installed after this fixture.
  void TearDown() override { SetSoanSolverMaker(nullptr); }

  // 2 x0 - x0 x1 over the two binary variables; the fake reports its model type as qubo.
  Poly Objective() const { return Poly(allocator, Symbols{0}, 2.0) + Poly(allocator, Symbols{0, 1}, -1.0); }

  AllocatorPtr allocator;
  DASClient client;
};

}  // namespace

TEST_F(DASClientTest, CallsInOrderWithoutParameters) {
  const DASClientResult result = client.SolveImpl(client.MakeModel(Objective(), false));
  // With no parameter set, no set_param call comes between set_model and solve.
  EXPECT_EQ(state.calls, (std::vector<std::string>{"make", "set_model qubo", "solve", "read", "free"}));
  EXPECT_EQ(result.spins, (std::vector<std::int8_t>{1, 0}));
  EXPECT_EQ(result.execution_time, 0.5);
}

TEST_F(DASClientTest, ParametersOnlyWhenSet) {
  client.parameters.schedule.anneal_time.set(5);
  client.SolveImpl(client.MakeModel(Objective(), false));
  // set_param comes third, and its JSON holds only the fields that were set.
  EXPECT_EQ(state.calls[2], "set_param {\"schedule\":{\"anneal_time\":5}}");
}

TEST_F(DASClientTest, SolveCallIsTimed) {
  state.solve_time = std::chrono::milliseconds(20);
  const DASClientResult result = client.SolveImpl(client.MakeModel(Objective(), false));
  // elapsed is in milliseconds. It covers at least the 20 ms sleep, and the upper bound is loose.
  EXPECT_GE(result.elapsed, 20.0);
  EXPECT_LT(result.elapsed, 5000.0);
}

TEST_F(DASClientTest, SolverFreedOnEveryFailure) {
  // Whichever call throws, the last recorded call must be free, so the handle is released on each
  // exception path.
  for (const char* fail : {"set_model", "solve", "read"}) {
    state = FakeState{};
    state.fail = fail;
    EXPECT_THROW(client.SolveImpl(client.MakeModel(Objective(), false)), std::runtime_error) << fail;
    EXPECT_EQ(state.calls.back(), "free") << fail;
  }
  state = FakeState{};
  // When the handle's constructor throws, no solver exists to free, so make is the only call
  // recorded.
  state.fail = "make";
  EXPECT_THROW(client.SolveImpl(client.MakeModel(Objective(), false)), std::runtime_error);
  EXPECT_EQ(state.calls, (std::vector<std::string>{"make"}));
}

TEST_F(DASClientTest, ResponseWrittenBeforeTheSolverIsFreed) {
  const auto folder = std::filesystem::temp_directory_path() / ("das_client_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  state.response = folder / "answer.json";
  // Points the client at the response file, whose existence the fake checks when it is freed.
  client.write_response_data.set(state.response);
  client.SolveImpl(client.MakeModel(Objective(), false));
  EXPECT_TRUE(state.response_existed_at_free);
  std::ifstream in(state.response);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"execution_time\":0.5,\"energy\":-1.0,\"spins\":[1,0]}");
  std::filesystem::remove_all(folder);
}

TEST_F(DASClientTest, WithoutPackage) {
  // With no maker set, the solve fails with this exact message.
  SetSoanSolverMaker(nullptr);
  try {
    client.SolveImpl(client.MakeModel(Objective(), false));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to instantiate SoanSolver object: the solver package cannot be reached");
  }
}

TEST(DASClientText, FormatSpecs) {
  DASClient client;
  client.parameters.trotter.set(2);
  // Unset fields are left out, and p pretty-prints with a four-space indent. r is rejected for
  // parameters, a doubled p for the schedule, and p on an enum.
  EXPECT_EQ(fmt::format("{}", client.parameters), "{\"trotter\":2,\"schedule\":{}}");
  EXPECT_EQ(fmt::format("{:p}", client.parameters), "{\n    \"trotter\": 2,\n    \"schedule\": {}\n}");
  EXPECT_EQ(fmt::format("{}", client), "{\"parameters\":{\"trotter\":2,\"schedule\":{}}}");
  EXPECT_EQ(fmt::format("{}", DASClientResult{}), "{\"execution_time\":0.0,\"energy\":0.0,\"spins\":[]}");
  EXPECT_EQ(fmt::format("{} {:r}", DASClientProc::GPU, DASClientAlgorithm::QMC), "GPU DASClientAlgorithm.QMC");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:r}"), client.parameters), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:pp}"), client.parameters.schedule), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:p}"), DASClientScheduleType::Expo), fmt::format_error);
}

TEST(DASClientText, CopiesOwnTheirSettings) {
  DASClient client;
  client.parameters.schedule.temper.set(std::vector<double>{1.0});
  client.write_request_data.set(std::filesystem::path("a.json"));
  // Clearing settings on the copy must leave the original's printed settings unchanged.
  DASClient copy = client;
  copy.parameters.schedule.temper.set(std::nullopt);
  copy.write_request_data.set(std::nullopt);
  EXPECT_EQ(fmt::format("{}", client), "{\"write_request_data\":\"a.json\",\"parameters\":{\"schedule\":{\"temper\":[1.0]}}}");
  EXPECT_EQ(fmt::format("{}", copy), "{\"parameters\":{\"schedule\":{}}}");
}
