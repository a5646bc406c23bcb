#include "main/run.h"

#include "base/context.h"
#include "base/text.h"
#include "base/version.h"
#include "collect/probe.h"
#include "logx/console_logger.h"
#include "main/cli.h"
#include "main/interrupt.h"
#include "service/notify.h"

namespace velmora::cli {

Readers Collector(const config::Config& settings) {
  auto opened = collect::OpenGPUs();
  std::shared_ptr<collect::GPUs> gpus = std::move(opened.reader);
  auto local = collect::NewAppClient();

  auto c = std::make_shared<agent::Collector>();
  c->Version = std::string(kVersion);
  c->Host = collect::NewHost();
  c->GPUs = gpus;
  if (!settings.Ollama.empty()) {
    auto o = std::make_shared<collect::Ollama>();
    o->Base = settings.Ollama;
    o->Client = local;
    c->Ollama = std::move(o);
  }
  if (!settings.Comfy.empty()) {
    auto comfy = std::make_shared<collect::Comfy>();
    comfy->Base = settings.Comfy;
    comfy->Client = local;
    c->Comfy = std::move(comfy);
  }
  return Readers{std::move(c), [gpus] { gpus->Close(); }, std::move(opened.err)};
}

Result<Assembly> NewAgent(std::shared_ptr<logx::Logger> log,
                          const std::function<void()>& settings_read) {
  auto settings = config::Load(ConfigPath());
  if (!settings) return Fail(settings.error());
  if (settings_read) settings_read();

  Readers readers = Collector(*settings);
  auto a = std::make_unique<agent::Agent>();
  a->Collector = readers.collector;
  a->Client = dashboard::Client::New(settings->Dashboard, kVersion);
  a->Token = settings->Token;
  a->Reload = []() -> Result<std::string> {
    auto again = config::Load(ConfigPath());
    if (!again) return Fail(again.error());
    return std::move(again->Token);
  };
  a->Log = log;

  // Announced last, once everything is built.
  if (readers.gpu_err) log->Warning("No GPU readings: " + readers.gpu_err.Text());
  // Cut, so that a dashboard's long name fills neither every start line nor an
  // event (ReportEventW takes at most 31,839 characters).
  log->Info("Velmora agent " + std::string(kVersion) + " reporting to " + settings->Dashboard +
            " as " + text::Quote(text::Cut(settings->Name, config::kShownName)) + ".");
  return Assembly{std::move(a), std::move(readers.close_gpus)};
}

Error RunConsole() {
  auto console = std::make_shared<logx::Console>();
  console->journal = logx::StderrIsJournal();
  // Natively the readers and clients start threads, which must inherit the held
  // interrupts. Until the settings are read an interrupt ends the process (the
  // read may hang); from then on, before the first line is logged, the first one
  // is the loop's Stop.
  HoldInterrupts();
  // Under systemd, the run is the service: systemd hears when it is ready, when it
  // stops, how the reports go, and the watchdog's keep-alives.
  auto notifier = std::make_shared<service::Notifier>(service::NotifyTargetFromEnvironment());
  auto events = std::make_shared<agent::EventQueue>(1);
  auto assembly = NewAgent(console, [events, notifier] {
    OnFirstInterrupt([events, notifier] {
      notifier->Stopping();
      (void)events->TryPut(agent::Event::kStop);
    });
  });
  if (!assembly) return assembly.error();

  assembly->agent->on_outcome = [notifier](const std::string& text) { notifier->Status(text); };
  notifier->StartWatchdog();
  notifier->Ready();
  assembly->agent->Run(Context(), *events);
  console->Info("Stopped.");
  assembly->close_gpus();
  return {};
}

}  // namespace velmora::cli
