// The Gurobi parameters of a GurobiClient: 174 optional settings, LogToConsole first and the others
// by name, each with its Gurobi name; applied to every model the client builds.
#pragma once

#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace libtavo {

namespace gurobi {
// Only declared: ApplyParameters takes the model by reference, which a declaration allows, so
// units that include this header need not see the model's definition.
class Model;
}

namespace detail {
using GurobiBool = std::optional<bool>;
using GurobiInt = std::optional<std::int32_t>;
using GurobiFloat = std::optional<double>;
using GurobiText = std::optional<std::string>;
using GurobiSecret = std::optional<std::string>;
using GurobiPath = std::optional<std::filesystem::path>;
// A float parameter whose default or range in Gurobi's reference is infinite (GRB_INFINITY): an
// infinity is kept (a limit or bound that does not apply); NaN is refused like everywhere. The two
// durations (TimeLimit, TuneTimeLimit) are such parameters too.
using GurobiInfFloat = std::optional<double>;
using GurobiDuration = std::optional<std::chrono::duration<double>>;  // seconds
// The member macro below picks one Text constant per kind by pasting the kind into
// kGurobi<kind>Text. A kind added to the table therefore needs a constant here, a Rule constant
// below and an alias above, or the expansion fails to compile.
inline constexpr SettingText kGurobiBoolText = SettingText::Plain;
inline constexpr SettingText kGurobiIntText = SettingText::Plain;
inline constexpr SettingText kGurobiFloatText = SettingText::Plain;
inline constexpr SettingText kGurobiInfFloatText = SettingText::Plain;
inline constexpr SettingText kGurobiTextText = SettingText::Plain;
// Secret is the only kind marked SettingText::Secret, so only cloud_secret_key, cs_auth_token,
// csapi_secret, server_password and worker_password carry it. Their value type is the same
// optional string as Text.
inline constexpr SettingText kGurobiSecretText = SettingText::Secret;
inline constexpr SettingText kGurobiPathText = SettingText::Plain;
inline constexpr SettingText kGurobiDurationText = SettingText::Plain;
// The Rule constants are picked by the same token pasting. Every kind gets Finite except InfFloat
// and Duration.
inline constexpr SettingRule kGurobiBoolRule = SettingRule::Finite;
inline constexpr SettingRule kGurobiIntRule = SettingRule::Finite;
inline constexpr SettingRule kGurobiFloatRule = SettingRule::Finite;
// Infinite is the only thing that separates InfFloat from Float, since both store
// std::optional<double>. For example, Cutoff (InfFloat) carries Infinite while FeasibilityTol
// (Float) carries Finite.
inline constexpr SettingRule kGurobiInfFloatRule = SettingRule::Infinite;
inline constexpr SettingRule kGurobiTextRule = SettingRule::Finite;
inline constexpr SettingRule kGurobiSecretRule = SettingRule::Finite;
inline constexpr SettingRule kGurobiPathRule = SettingRule::Finite;
// Duration carries Infinite too, so TimeLimit and TuneTimeLimit, the only Duration rows, are built
// with the same rule as the InfFloat members.
inline constexpr SettingRule kGurobiDurationRule = SettingRule::Infinite;
}  // namespace detail

// kind (Bool, Int, Float, InfFloat, Text, Secret, Path, Duration), Python name, Gurobi name.
#define ZANDREL_GUROBI_PARAMETERS(X) \
  X(Bool, log_to_console, "LogToConsole") \
  X(Int, agg_fill, "AggFill") \
  X(Int, aggregate, "Aggregate") \
  X(Float, bar_conv_tol, "BarConvTol") \
  X(Int, bar_correctors, "BarCorrectors") \
  X(Int, bar_homogeneous, "BarHomogeneous") \
  X(Int, bar_iter_limit, "BarIterLimit") \
  X(Int, bar_order, "BarOrder") \
  X(Float, bar_qcp_conv_tol, "BarQCPConvTol") \
  X(InfFloat, best_bd_stop, "BestBdStop") \
  X(InfFloat, best_obj_stop, "BestObjStop") \
  X(Int, bqp_cuts, "BQPCuts") \
  X(Int, branch_dir, "BranchDir") \
  X(Int, clique_cuts, "CliqueCuts") \
  X(Text, cloud_access_id, "CloudAccessID") \
  X(Text, cloud_host, "CloudHost") \
  X(Text, cloud_pool, "CloudPool") \
  X(Secret, cloud_secret_key, "CloudSecretKey") \
  X(Text, compute_server, "ComputeServer") \
  X(Int, concurrent_jobs, "ConcurrentJobs") \
  X(Int, concurrent_method, "ConcurrentMethod") \
  X(Int, concurrent_mip, "ConcurrentMIP") \
  X(Int, cover_cuts, "CoverCuts") \
  X(Int, crossover, "Crossover") \
  X(Int, crossover_basis, "CrossoverBasis") \
  X(Text, cs_app_name, "CSAppName") \
  X(Secret, cs_auth_token, "CSAuthToken") \
  X(Int, cs_batch_mode, "CSBatchMode") \
  X(Int, cs_client_log, "CSClientLog") \
  X(Text, cs_group, "CSGroup") \
  X(Int, cs_idle_timeout, "CSIdleTimeout") \
  X(Text, cs_manager, "CSManager") \
  X(Int, cs_priority, "CSPriority") \
  X(InfFloat, cs_queue_timeout, "CSQueueTimeout") \
  X(Text, cs_router, "CSRouter") \
  X(Text, csapi_access_id, "CSAPIAccessID") \
  X(Secret, csapi_secret, "CSAPISecret") \
  X(Int, cstls_insecure, "CSTLSInsecure") \
  X(Int, cut_agg_passes, "CutAggPasses") \
  X(Int, cut_passes, "CutPasses") \
  X(InfFloat, cutoff, "Cutoff") \
  X(Int, cuts, "Cuts") \
  X(Int, degen_moves, "DegenMoves") \
  X(Int, disconnected, "Disconnected") \
  X(Int, display_interval, "DisplayInterval") \
  X(Int, distributed_mip_jobs, "DistributedMIPJobs") \
  X(Int, dual_reductions, "DualReductions") \
  X(InfFloat, feas_relax_big_m, "FeasRelaxBigM") \
  X(Float, feasibility_tol, "FeasibilityTol") \
  X(Int, flow_cover_cuts, "FlowCoverCuts") \
  X(Int, flow_path_cuts, "FlowPathCuts") \
  X(InfFloat, func_max_val, "FuncMaxVal") \
  X(Int, func_nonlinear, "FuncNonlinear") \
  X(Float, func_piece_error, "FuncPieceError") \
  X(Float, func_piece_length, "FuncPieceLength") \
  X(Float, func_piece_ratio, "FuncPieceRatio") \
  X(Int, func_pieces, "FuncPieces") \
  X(Int, gomory_passes, "GomoryPasses") \
  X(Int, gub_cover_cuts, "GUBCoverCuts") \
  X(Float, heuristics, "Heuristics") \
  X(Int, ignore_names, "IgnoreNames") \
  X(Int, iis_method, "IISMethod") \
  X(Int, implied_cuts, "ImpliedCuts") \
  X(InfFloat, improve_start_gap, "ImproveStartGap") \
  X(InfFloat, improve_start_nodes, "ImproveStartNodes") \
  X(InfFloat, improve_start_time, "ImproveStartTime") \
  X(Int, inf_proof_cuts, "InfProofCuts") \
  X(Int, inf_unbd_info, "InfUnbdInfo") \
  X(Float, int_feas_tol, "IntFeasTol") \
  X(Int, integrality_focus, "IntegralityFocus") \
  X(InfFloat, iteration_limit, "IterationLimit") \
  X(Text, job_id, "JobID") \
  X(Int, json_sol_detail, "JSONSolDetail") \
  X(Int, lazy_constraints, "LazyConstraints") \
  X(Int, lift_project_cuts, "LiftProjectCuts") \
  X(Path, log_file, "LogFile") \
  X(Int, lp_warm_start, "LPWarmStart") \
  X(Float, markowitz_tol, "MarkowitzTol") \
  X(InfFloat, mem_limit, "MemLimit") \
  X(Int, method, "Method") \
  X(Int, min_rel_nodes, "MinRelNodes") \
  X(Int, mip_focus, "MIPFocus") \
  X(InfFloat, mip_gap, "MIPGap") \
  X(InfFloat, mip_gap_abs, "MIPGapAbs") \
  X(Int, mip_sep_cuts, "MIPSepCuts") \
  X(Int, miqcp_method, "MIQCPMethod") \
  X(Int, mir_cuts, "MIRCuts") \
  X(Int, mixing_cuts, "MixingCuts") \
  X(Int, mod_k_cuts, "ModKCuts") \
  X(Int, multi_obj_method, "MultiObjMethod") \
  X(Int, multi_obj_pre, "MultiObjPre") \
  X(Int, network_alg, "NetworkAlg") \
  X(Int, network_cuts, "NetworkCuts") \
  X(Int, nlp_heur, "NLPHeur") \
  X(InfFloat, no_rel_heur_time, "NoRelHeurTime") \
  X(InfFloat, no_rel_heur_work, "NoRelHeurWork") \
  X(Int, no_rel_heuristic, "NoRelHeuristic") \
  X(InfFloat, node_limit, "NodeLimit") \
  X(Int, node_method, "NodeMethod") \
  X(Path, nodefile_dir, "NodefileDir") \
  X(InfFloat, nodefile_start, "NodefileStart") \
  X(Int, non_convex, "NonConvex") \
  X(Int, norm_adjust, "NormAdjust") \
  X(Int, numeric_focus, "NumericFocus") \
  X(Int, obbt, "OBBT") \
  X(Int, obj_number, "ObjNumber") \
  X(InfFloat, obj_scale, "ObjScale") \
  X(Float, optimality_tol, "OptimalityTol") \
  X(Int, output_flag, "OutputFlag") \
  X(Int, partition_place, "PartitionPlace") \
  X(InfFloat, perturb_value, "PerturbValue") \
  X(InfFloat, pool_gap, "PoolGap") \
  X(InfFloat, pool_gap_abs, "PoolGapAbs") \
  X(Int, pool_search_mode, "PoolSearchMode") \
  X(Int, pool_solutions, "PoolSolutions") \
  X(Int, pre_crush, "PreCrush") \
  X(Int, pre_dep_row, "PreDepRow") \
  X(Int, pre_dual, "PreDual") \
  X(Int, pre_miqcp_form, "PreMIQCPForm") \
  X(Int, pre_passes, "PrePasses") \
  X(Int, pre_q_linearize, "PreQLinearize") \
  X(Int, pre_sparsify, "PreSparsify") \
  X(Int, presolve, "Presolve") \
  X(Int, proj_implied_cuts, "ProjImpliedCuts") \
  X(Int, psd_cuts, "PSDCuts") \
  X(InfFloat, psd_tol, "PSDTol") \
  X(Int, pump_passes, "PumpPasses") \
  X(Int, qcp_dual, "QCPDual") \
  X(Int, quad, "Quad") \
  X(Int, record, "Record") \
  X(Int, relax_lift_cuts, "RelaxLiftCuts") \
  X(Path, result_file, "ResultFile") \
  X(Int, rins, "RINS") \
  X(Int, rlt_cuts, "RLTCuts") \
  X(Int, scale_flag, "ScaleFlag") \
  X(Int, scenario_number, "ScenarioNumber") \
  X(Int, seed, "Seed") \
  X(Secret, server_password, "ServerPassword") \
  X(Int, server_timeout, "ServerTimeout") \
  X(Int, sift_method, "SiftMethod") \
  X(Int, sifting, "Sifting") \
  X(Int, simplex_pricing, "SimplexPricing") \
  X(InfFloat, soft_mem_limit, "SoftMemLimit") \
  X(Text, sol_files, "SolFiles") \
  X(Int, solution_limit, "SolutionLimit") \
  X(Int, solution_number, "SolutionNumber") \
  X(Int, solution_target, "SolutionTarget") \
  X(Int, start_node_limit, "StartNodeLimit") \
  X(Int, start_number, "StartNumber") \
  X(Int, strong_cg_cuts, "StrongCGCuts") \
  X(Int, sub_mip_cuts, "SubMIPCuts") \
  X(Int, sub_mip_nodes, "SubMIPNodes") \
  X(Int, symmetry, "Symmetry") \
  X(Int, threads, "Threads") \
  X(Duration, time_limit, "TimeLimit") \
  X(Float, tune_cleanup, "TuneCleanup") \
  X(Int, tune_criterion, "TuneCriterion") \
  X(Int, tune_dynamic_jobs, "TuneDynamicJobs") \
  X(Int, tune_jobs, "TuneJobs") \
  X(Int, tune_metric, "TuneMetric") \
  X(Int, tune_output, "TuneOutput") \
  X(Int, tune_results, "TuneResults") \
  X(InfFloat, tune_target_mip_gap, "TuneTargetMIPGap") \
  X(InfFloat, tune_target_time, "TuneTargetTime") \
  X(Duration, tune_time_limit, "TuneTimeLimit") \
  X(Int, tune_trials, "TuneTrials") \
  X(Int, update_mode, "UpdateMode") \
  X(Text, username, "Username") \
  X(Int, var_branch, "VarBranch") \
  X(InfFloat, work_limit, "WorkLimit") \
  X(Secret, worker_password, "WorkerPassword") \
  X(Text, worker_pool, "WorkerPool") \
  X(Int, zero_half_cuts, "ZeroHalfCuts") \
  X(Int, zero_obj_nodes, "ZeroObjNodes")

// Holds one Setting per table row, in table order, each named after the row's Python name. The
// Gurobi names are not members of this struct; they travel in GurobiParameter rows.
struct GurobiClientParameters {
// Builds one member from one table row, and the Gurobi name is not used here. For example,
// X(Float, bar_conv_tol, "BarConvTol") becomes Setting<detail::GurobiFloat>
// bar_conv_tol{"bar_conv_tol", nullptr, detail::kGurobiFloatText, {}, detail::kGurobiFloatRule}.
#define ZANDREL_GUROBI_MEMBER(kind, name, gurobi_name) \
  Setting<detail::Gurobi##kind> name{#name, nullptr, detail::kGurobi##kind##Text, {}, detail::kGurobi##kind##Rule};
  // Expands to all 174 members in the order of ZANDREL_GUROBI_PARAMETERS, with log_to_console
  // first. A row whose kind has no matching detail alias or constants stops the build here.
  ZANDREL_GUROBI_PARAMETERS(ZANDREL_GUROBI_MEMBER)
#undef ZANDREL_GUROBI_MEMBER

  // Out of line: 174 settings make large special members.
  GurobiClientParameters();
  // The copies and moves are only declared here. Every unit that copies or moves a
  // GurobiClientParameters therefore calls one out-of-line function instead of expanding 174
  // member copies itself.
  GurobiClientParameters(const GurobiClientParameters& o);
  // The moves are declared noexcept, which lets std::vector and similar containers move these
  // objects rather than copy them when they reallocate.
  GurobiClientParameters(GurobiClientParameters&& o) noexcept;
  GurobiClientParameters& operator=(const GurobiClientParameters& o);
  GurobiClientParameters& operator=(GurobiClientParameters&& o) noexcept;
  ~GurobiClientParameters();

  // The parameters that have a value, in table order, as members of the JSON object that `w` is
  // inside (settings_json.hpp); compiled in gurobi_parameters.cpp for the compact and the indented
  // writer.
  template <class Writer>
  void WriteJson(Writer& w) const;
};

// Both writer instantiations are declared extern, so including units do not instantiate WriteJson
// themselves. The body of WriteJson is not in this header, so any other writer type links only if
// an instantiation for it exists elsewhere.
extern template void GurobiClientParameters::WriteJson(rapidjson::Writer<rapidjson::StringBuffer>&) const;
extern template void GurobiClientParameters::WriteJson(rapidjson::PrettyWriter<rapidjson::StringBuffer>&) const;

// A parameter's member, by its setting type (float and infinite float, text and secret share one).
using GurobiParameterMember =
    std::variant<Setting<detail::GurobiBool> GurobiClientParameters::*, Setting<detail::GurobiInt> GurobiClientParameters::*,
                 Setting<detail::GurobiFloat> GurobiClientParameters::*,
                 Setting<detail::GurobiText> GurobiClientParameters::*,
                 Setting<detail::GurobiPath> GurobiClientParameters::*,
                 Setting<detail::GurobiDuration> GurobiClientParameters::*>;

// One row of GurobiParameterTable: which member to read and the Gurobi name to set it under. A
// caller reaches the member by applying std::visit and the pointer-to-member operator to a
// GurobiClientParameters.
struct GurobiParameter {
  // InfFloat members land on the Float alternative and Secret members on the Text one, because
  // their aliases name the same optional types. A row therefore cannot tell Float from InfFloat,
  // or Text from Secret.
  GurobiParameterMember member;
  // A string_view does not own its characters, so it must view storage that lives at least as long
  // as the table does.
  std::string_view gurobi_name;
};

// The parameters in table order (LogToConsole first), read in a loop: a tuple of 174 member
// pointers costs every unit that sees it seconds of compile time.
std::span<const GurobiParameter> GurobiParameterTable();

// Sends the parameters to the model's own environment in table order: LogToConsole always (0 when
// unset), Seed always (drawn at random, 0 to 2000000000, when unset), the others when set.
void ApplyParameters(const GurobiClientParameters& parameters, gurobi::Model& model);

}  // namespace libtavo
