/*
 * Builds the jobs of the encode check: one capture with its comparison, a device list and a
 * cancel. The run and the cancel meet in the session held by the shared state, which a run claims
 * while it is being prepared. Arguments, private folder and session are obtained in that order
 * before a job exists, so a refusal at any of them starts no capture.
 */
#include "commands/encode_commands.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "commands/report_file.hpp"
#include "encode/encode_run.hpp"
#include "encode/encode_session.hpp"
#include "encode/syscap.hpp"

namespace tavik {

std::expected<CommandJob, std::string> encode_run_command(const nlohmann::json& args, const CommandContext& ctx) {
    const CommandArgs read(args, "encode_run");
    auto adm = read.text("adm");
    if (!adm) return std::unexpected(adm.error());
    auto encoded = read.text("encoded");
    if (!encoded) return std::unexpected(encoded.error());
    auto device = read.text("device");
    if (!device) return std::unexpected(device.error());
    auto run_id = read.text("runId");
    if (!run_id) return std::unexpected(run_id.error());

    // The capture and its sidecar have fixed names: they go into this user's private
    // folder, where nobody else can plant a link or read the take.
    auto folder = private_temp_folder(ctx.temp_dir);
    if (!folder) return std::unexpected(fmt::format("capture folder: {}", folder.error().full()));

    auto session = ctx.state->encode;
    auto run = std::make_shared<encode::EncodeRun>();
    // The last step here that can refuse, so no earlier error leaves the session claimed. A
    // refusal is answered without waiting for a worker.
    if (auto begun = encode::begin_encode_run(*session, run); !begun) return std::unexpected(begun.error().full());
    // The guard exists from here on, so the session is let go of even when the work is
    // dropped without running.
    auto guard = std::make_shared<encode::EncodeRunGuard>(session, run);

    encode::EncodeRunEnv env;
    env.events = ctx.events;
    env.temp_dir = std::move(*folder);
    env.syscap_lookup = ctx.syscap_lookup;
    return CommandJob([guard = std::move(guard), env = std::move(env), adm = std::move(*adm),
                       encoded = std::move(*encoded), device = std::move(*device),
                       run_id = std::move(*run_id)]() mutable -> CommandAnswer {
        // The guard's content moves into the run; the emptied holder is dropped before the answer
        // is written as text.
        auto answer = encode::encode_run_blocking(std::move(*guard), run_id, adm, encoded, device, env);
        guard.reset();
        if (!answer) return run_failure_answer(answer.error());
        return encode::serialize_encode_run_answer(*answer);
    });
}

std::expected<CommandJob, std::string> encode_devices_command(const nlohmann::json&, const CommandContext& ctx) {
    return CommandJob([lookup = ctx.syscap_lookup]() -> CommandAnswer {
        // A lookup given by the context wins over the process's own, and the choice is made when
        // the job runs.
        auto devices = encode::run_encode_devices(lookup ? *lookup : encode::syscap_lookup_of_process());
        if (!devices) return std::unexpected(std::move(devices.error()));
        return json_answer(*devices, encode::serialize_capture_devices);
    });
}

std::expected<CommandJob, std::string> encode_cancel_command(const nlohmann::json&, const CommandContext& ctx) {
    return CommandJob([session = ctx.state->encode]() -> CommandAnswer {
        // A cancel that returns false is still a successful answer, not an error.
        return std::string(encode::encode_cancel(*session) ? "true" : "false");
    });
}

}  // namespace tavik
