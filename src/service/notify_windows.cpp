#include "service/notify.h"

namespace velmora::service {

// The SCM starts the service mode; a console run has no manager to tell.
std::optional<NotifyTarget> NotifyTargetFrom(const Getenv&, long) { return std::nullopt; }
std::optional<NotifyTarget> NotifyTargetFromEnvironment() { return std::nullopt; }

Notifier::Notifier(std::optional<NotifyTarget>) {}
Notifier::~Notifier() = default;
void Notifier::Status(std::string_view) {}
void Notifier::StartWatchdog() {}
void Notifier::Send(std::string_view) {}

}  // namespace velmora::service
