#include "desktop/diagnostics/sink_recorder.h"

#include "desktop/diagnostics/recording.h"

namespace orvo::desktop::diagnostics {

DiagnosticRecorder sink_recorder() {
  return [](const DiagnosticReport& report) -> std::string {
    DiagnosticContext context;
    context.user_facing_code = report.facts.user_facing_code;
    context.fault_fingerprint = report.facts.fault_fingerprint;
    context.remote_service = report.facts.remote_service;
    context.remote_request_id = report.facts.remote_request_id;
    context.client_request_id = report.facts.client_request_id;
    context.http_status = report.facts.http_status;
    return record_with_context(report.category, report.event_code,
                               source_from_name(report.source).value_or(DiagnosticSource::NativeBackground),
                               severity_from_name(report.severity).value_or(DiagnosticSeverity::Error),
                               std::move(context));
  };
}

}  // namespace orvo::desktop::diagnostics
