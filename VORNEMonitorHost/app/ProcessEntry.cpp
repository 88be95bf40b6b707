/*
 * Decides what the process becomes and turns the outcome into its exit code. runProcess() picks
 * the role from the arguments; the host role then splits into the tray and the headless host, each
 * with its own option parser. Help, version and argument errors are answered before either host is
 * started. When the host role returns by whichever path, its output is flushed once, at the end of
 * runProcess().
 */
#include "app/ProcessEntry.h"

#include <cstdio>
#include <memory>

#include "app/HeadlessHost.h"
#include "app/tray/HostModelTrayModel.h"
#include "app/tray/TrayApplication.h"
#include "app/tray/TrayCommandLine.h"
#include "display/VirtualDisplayHelper.h"
#include "model/HostModel.h"
#include "platform/CommandLine.h"
#include "platform/Diagnostics.h"
#include "platform/PlatformFactory.h"

#ifndef VORNE_VERSION
#define VORNE_VERSION "开发版"
#endif

namespace vorne {

ProcessRole selectProcessRole(const std::vector<std::string>& arguments) {
  // The size is tested first because arguments[1] exists only when something follows the program
  // name.
  if (arguments.size() >= 2 && arguments[1] == "--virtual-display-helper")
    return ProcessRole::virtualDisplayHelper;
  return ProcessRole::host;
}

namespace {

// What an ending host may wait for the readers of its output lines.
constexpr double kOutputFlushLimit = 1.0;

// The tray on the real host model, with the options of the command line.
int runTray(const TrayOptions& tray) {
  std::vector<std::string> toolkitArguments = tray.toolkitArguments;
  std::vector<char*> argv;
  for (auto& argument : toolkitArguments) argv.push_back(argument.data());
  // The null ends the array as in main()'s argv and is not counted in the argc passed below. The
  // pointers lead into the strings of toolkitArguments, so that vector must stay unchanged until
  // runTrayApplication() returns.
  argv.push_back(nullptr);
  // Shared by the two callbacks below: makeModel fills it, openPermissionSettings reads it later.
  // Until it is filled, or where the platform has no system services, the settings callback
  // returns false.
  auto platform = std::make_shared<Platform>();
  TrayApplicationOptions options;
  options.version = buildVersion();
  options.makeModel = [platform, tray](DispatchQueue& main) {
    *platform = makePlatform(PlatformOptions{});
    HostModelDependencies dependencies;
    dependencies.platform = *platform;
    if (tray.port) dependencies.port = *tray.port;
    dependencies.advertisedName = tray.name;
    const Pacing pacing =
        tray.pacing == TrayOptions::Pacing::content ? Pacing::content : Pacing::tick;
    dependencies.captureOptions.pacing = pacing;
    writeDiagnosticLine(pacingLine(pacing));
    return makeHostModelTrayModel(HostModel::create(main, std::move(dependencies)), &main,
                                  tray.webPort);
  };
  options.openPermissionSettings = [platform] {
    return platform->systemServices && platform->systemServices->openScreenRecordingSettings();
  };
  return runTrayApplication(static_cast<int>(toolkitArguments.size()), argv.data(),
                            std::move(options));
}

int usageError(const std::string& message) {
  std::fputs(usageErrorText("vorne-monitor", message).c_str(), stderr);
  return kUsageExitCode;
}

int runHost(const std::vector<std::string>& arguments) {
  std::string error;
  if (!isHeadlessCommandLine(arguments)) {
    auto tray = parseTrayOptions(arguments, &error);
    // The text and the length are both compared, so only an exact option name gets the hint; a
    // longer unknown option that merely starts with a headless name keeps its own message.
    if (!tray) {
      // A headless option without --headless is most likely a forgotten --headless.
      for (const auto& option : headlessOnlyOptionTable())
        if (error.starts_with("unknown option --" + option.name) &&
            error.size() == std::string("unknown option --").size() + option.name.size())
          error = "--" + option.name + " needs --headless";
      return usageError(error);
    }
    if (tray->command == TrayCommand::help) {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (tray->command == TrayCommand::version) {
      std::printf("vorne-monitor %s\n", VORNE_VERSION);
      return 0;
    }
    return runTray(*tray);
  }
  const auto parsed = parseProgramCommandLine(arguments, &error);
  if (!parsed) return usageError(error);
  // Help and version are looked for before parseHeadlessOptions() applies the rules for values, so
  // --help is answered even beside an option whose value would be refused. An unknown option has
  // already ended in a usage error.
  for (const auto& given : parsed->options) {
    if (given.name == "help") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (given.name == "version") {
      std::printf("vorne-monitor %s\n", VORNE_VERSION);
      return 0;
    }
  }
  auto options = parseHeadlessOptions(arguments, &error);
  if (!options) return usageError(error);
  return runHeadlessHost(*options);
}

}  // namespace

int runProcess(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  switch (selectProcessRole(arguments)) {
    case ProcessRole::virtualDisplayHelper:
      return runVirtualDisplayHelper();
    case ProcessRole::host: {
      const int code = runHost(arguments);
      flushOutput(kOutputFlushLimit);
      return code;
    }
  }
  return 2;
}

}  // namespace vorne
