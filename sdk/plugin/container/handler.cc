#include "sdk/plugin/container/handler.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>

#include "sdk/plugin/comms/protocol.h"
#include "sdk/plugin/container/interface.h"
#include "sdk/plugin/registry.h"
#include "sdk/text/format.h"
#include "sdk/text/json.h"
#include "sdk/text/parse.h"

namespace sdk::container {

namespace {

// A log line of the loop's own, encoded once where it is made: the drop
// notice and the traces of every request.
std::string logFrame(log::Level level, const std::string& message) {
  comms::LogRequest req;
  req.Type = comms::kLogRequestType;
  req.Severity = static_cast<uint32_t>(level);
  req.Message = message;
  std::string frame;
  (void)comms::EncodeFrame(req, &frame);
  return frame;
}

}  // namespace

errs::Result<std::shared_ptr<Handler>> NewHandler(const std::string& name,
                                                  const std::vector<std::string>& args) {
  if (args.size() < 2) return errs::New("no socket provided");
  bool registerStart = false;
  if (args.size() > 2) {
    const std::optional<bool> v = text::ParseBool(args[2]);
    if (!v) {
      return errs::Wrap(errs::Platform(text::BoolSyntaxErrorText(args[2])),
                        "failed to parse third parameter");
    }
    registerStart = *v;
  }
  return std::make_shared<Handler>(name, args[1], registerStart);
}

errs::Result<std::shared_ptr<Handler>> NewHandler(const std::string& name) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return errs::Platform("cannot read /proc/self/cmdline");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Words are NUL-terminated; an empty argument is an empty word.
  std::vector<std::string> args;
  size_t begin = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.emplace_back(raw, begin, i - begin);
      begin = i + 1;
    }
  }
  if (begin < raw.size()) args.emplace_back(raw, begin);
  return NewHandler(name, args);
}

errs::Error encodeValue(const plugin::Value& value, std::optional<std::string>* json) {
  return std::visit(
      [&value, json](const auto& v) -> errs::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          json->reset();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (const std::string* done = value.Json()) {
            *json = *done;
            return nullptr;
          }
          std::string out;
          text::AppendJsonString(out, v);
          *json = std::move(out);
        } else if constexpr (std::is_same_v<T, bool>) {
          *json = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return errs::Platform("unsupported value: NaN");
          if (std::isinf(v))
            return errs::Platform(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
          std::string out;
          text::AppendJsonNumber(out, v);
          *json = std::move(out);
        } else {
          *json = std::to_string(v);
        }
        return nullptr;
      },
      value);
}

errs::Error encodeValue(plugin::Value&& value, std::optional<std::string>* json) {
  // The form the text was built with moves into the response: a stats value
  // of a large swarm is megabytes.
  if (std::optional<std::string> done = value.TakeJson()) {
    *json = std::move(done);
    return nullptr;
  }
  return encodeValue(static_cast<const plugin::Value&>(value), json);
}

template <typename Record>
errs::Error Handler::reply(const Record& record) {
  std::string frame;
  if (auto err = comms::EncodeFrame(record, &frame)) {
    return errs::Wrap(err, "failed to write response");
  }
  (void)writer_->Send(std::move(frame), {}, comms::Room::kQueue);
  return nullptr;
}

errs::Error Handler::Execute() {
  if (auto err = ignoreSIGPIPE()) return err;
  errs::Result<std::unique_ptr<comms::Connection>> conn = getConnection(socket_, kConnectLimit);
  if (!conn.ok()) return errs::Wrap(conn.error(), "failed to set connection");
  connection_ = std::move(conn).value();
  loop_ = std::this_thread::get_id();

  comms::FrameWriter::Hooks hooks;
  // The handler lives until the process ends (main and every export thread
  // hold it), so the writer's hooks may refer to it.
  hooks.failed = [this](const errs::Error& err) {
    if (terminating_.load()) return;
    // Nowhere left to report to: end the whole process now, from this thread.
    const std::string line = text::Format("failed to log message %s\n", err);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
  };
  hooks.dropNotice = [this](size_t count) {
    return logFrame(log::Warning,
                    text::Format("plugin %s dropped %d log lines that the agent did not read in time",
                                 name_, count));
  };
  writer_ = std::make_unique<comms::FrameWriter>(*connection_, std::move(hooks));
  reader_ = std::make_unique<comms::FrameReader>(*connection_);
  // Started now and kept: a burst of exports that takes every thread the
  // system gives must not leave the frames it queues with nobody to write
  // them. Nothing is served yet when this fails.
  if (auto err = writer_->Start()) return err;

  auto trace = [](const std::string& message) { return logFrame(log::Trace, message); };
  for (uint32_t code = 0; code < traces_.size(); ++code) {
    const std::string requestName = comms::GetRequestName(code);
    traces_[code].executing =
        trace(text::Format("plugin %s executing %s request", name_, requestName));
    traces_[code].executed = trace(text::Format("plugin %s executed %s request", name_, requestName));
  }
  completed_ = trace(text::Format("plugin %s export request completed", name_));

  errs::Result<plugin::Accessor*> accessor = plugin::GetByName(name_);
  if (!accessor.ok()) {
    Errf("failed to get accessor for plugin %s, %s", name_, accessor.error());
    return endWrites(errs::Wrap(accessor.error(), "failed to get accessor"));
  }
  accessor_ = *accessor;
  // Asked once: the plugin's capabilities do not change while it serves.
  exporter_ = dynamic_cast<plugin::Exporter*>(accessor_);

  if (auto sigErr = startSignalTask()) return endWrites(sigErr);
  tuneAllocator();

  for (;;) {
    const errs::Result<bool> done = handle();
    if (!done.ok()) return endWrites(errs::Wrap(done.error(), "failed to handle request"));
    if (*done) {
      // The process ends next, with export threads perhaps still running:
      // what was sent before goes out, in whole frames, as long as the agent
      // keeps taking it; nothing sent later does.
      writer_->Close();
      (void)writer_->Drain(kTerminateWriteLimit);
      return nullptr;
    }
  }
}

errs::Error Handler::endWrites(errs::Error err) {
  // What the loop said last (a reply that explains the end, an Err line) is
  // worth a short wait for the agent to read it.
  writer_->Close();
  (void)writer_->Drain(kTerminateWriteLimit);
  return err;
}

errs::Result<bool> Handler::handle() {
  errs::Result<comms::Frame> read = reader_->Read();
  if (!read.ok()) return errs::Wrap(read.error(), "failed to read request data");
  comms::Frame& frame = *read;
  if (frame.type == comms::kTerminateRequestType) {
    // The process ends after this request, with its Terminate status, even
    // when the agent no longer reads: what it does not read in time is
    // abandoned, and a write that fails is no failure any more.
    terminating_.store(true);
  }
  if (frame.type == comms::kExportRequestType) {
    // Both traces are sent with the hand-off.
    startExport(std::move(frame));
    return false;
  }
  const Traces* traces = frame.type < traces_.size() ? &traces_[frame.type] : nullptr;
  if (traces) {
    sendTrace(traces->executing);
  } else {
    Tracef("plugin %s executing %s request", name_, comms::GetRequestName(frame.type));
  }

  switch (frame.type) {
    case comms::kRegisterRequestType:
      if (auto err = register_(frame.body)) {
        return errs::Wrap(err, "failed to register plugin");
      }
      break;
    case comms::kStartRequestType:
      start();
      break;
    case comms::kTerminateRequestType:
      if (!registerStart_) stop();
      return true;
    case comms::kConfigureRequestType:
      if (auto err = configure(frame.body)) {
        return errs::Wrap(err, "failed to configure plugin");
      }
      break;
    case comms::kValidateRequestType:
      if (auto err = validate(frame.body)) {
        return errs::Wrap(err, "failed to validate config");
      }
      break;
    default:
      return errs::Errorf("unknown request recivied: %d", frame.type);
  }

  // Types past those known have ended the loop above.
  sendTrace(traces->executed);
  return false;
}

void Handler::sendTrace(const std::string& frame) {
  (void)writer_->SendKept(frame, {}, comms::Room::kOrDrop);
}

void Handler::startExport(comms::Frame frame) {
  const uint32_t id = frame.id;
  // The thread holds the handler so that it outlives the request loop.
  auto task = [self = shared_from_this(), frame = std::move(frame)] {
    // On success the export has also sent the line "export request
    // completed". A body the loop could not decode as an Export Request is
    // decoded again here, for its error.
    errs::Error err = frame.exportRequest ? self->exportRequest(*frame.exportRequest)
                                          : self->export_(frame.body);
    if (err) self->Errf("failed to handle request for plugin %s, %s", self->name_, err);
  };
  const Traces& traces = traces_[comms::kExportRequestType];
  try {
    // The two traces leave in one send once the export has a thread, and
    // before it can answer: the agent sees them first, as it would from a
    // loop that traced before and after the hand-off, for one wake-up.
    exports_->Run(std::move(task), [this, &traces] {
      (void)writer_->SendKept(traces.executing, traces.executed, comms::Room::kOrDrop);
    });
  } catch (const std::system_error& e) {
    // Out of threads: this export fails on its own, the loop goes on. The
    // agent still gets its one answer, or it would wait for it forever.
    sendTrace(traces.executing);
    errs::Error err = errs::Wrap(errs::Platform(e.what()), "cannot start export task");
    comms::ExportResponse resp;
    resp.Id = id;
    resp.Type = comms::kExportResponseType;
    resp.Error = err->Error();
    if (auto writeErr = reply(resp)) err = writeErr;
    Errf("failed to handle request for plugin %s, %s", name_, err);
    sendTrace(traces.executed);
  }
}

void Handler::start() {
  if (auto* runner = dynamic_cast<plugin::Runner*>(accessor_)) runner->Start();
}

void Handler::stop() {
  if (auto* runner = dynamic_cast<plugin::Runner*>(accessor_)) runner->Stop();
}

errs::Error Handler::checkVersion(const std::string& agentVersion,
                                  const std::string& pluginVersion) const {
  if (agentVersion == pluginVersion) return nullptr;
  return errs::Errorf(
      "Orvane agent 2 protocol version %s does not match plugins '%s' protocol version %s",
      agentVersion, name_, pluginVersion);
}

uint32_t Handler::getInterfaces() const {
  uint32_t mask = 0;
  if (dynamic_cast<plugin::Exporter*>(accessor_) != nullptr) mask |= 1;
  if (dynamic_cast<plugin::Configurator*>(accessor_) != nullptr) mask |= 2;
  if (dynamic_cast<plugin::Runner*>(accessor_) != nullptr) mask |= 4;
  return mask;
}

errs::Error Handler::register_(const std::string& body) {
  errs::Result<comms::RegisterRequest> decoded = comms::Unmarshal<comms::RegisterRequest>(body);
  if (!decoded.ok()) {
    return errs::Wrap(decoded.error(), "failed to unmarshal register request body");
  }
  comms::RegisterRequest& req = *decoded;
  comms::RegisterResponse resp;
  resp.Id = req.Id;
  resp.Type = comms::kRegisterResponseType;

  if (auto mismatch = checkVersion(req.ProtocolVersion, std::string(comms::kProtocolVersion))) {
    // The agent is told why before the loop ends.
    resp.Error = mismatch->Error();
    if (auto err = reply(resp)) return err;
    return errs::Wrap(mismatch, "failed to check version");
  }

  resp.Name = name_;
  resp.Metrics.reserve(plugin::RegisteredMetrics.size() * 2);
  for (const auto& [key, metric] : plugin::RegisteredMetrics) {
    resp.Metrics.push_back(key);
    resp.Metrics.push_back(metric->Description);
  }
  resp.Interfaces = getInterfaces();
  return reply(resp);
}

errs::Error Handler::validate(const std::string& body) {
  errs::Result<comms::ValidateRequest> decoded = comms::Unmarshal<comms::ValidateRequest>(body);
  if (!decoded.ok()) {
    return errs::Wrap(decoded.error(), "failed to unmarshal validate request body");
  }
  comms::ValidateRequest& req = *decoded;
  auto* configurator = dynamic_cast<plugin::Configurator*>(accessor_);
  if (configurator == nullptr) return errs::New("plugin does not implement Configurator interface");

  comms::ValidateResponse resp;
  resp.Id = req.Id;
  resp.Type = comms::kValidateResponseType;
  if (auto rejected = configurator->Validate(req.PrivateOptions)) resp.Error = rejected->Error();
  return reply(resp);
}

errs::Error Handler::configure(const std::string& body) {
  errs::Result<comms::ConfigureRequest> decoded = comms::Unmarshal<comms::ConfigureRequest>(body);
  if (!decoded.ok()) {
    return errs::Wrap(decoded.error(), "failed to unmarshal configure request body");
  }
  comms::ConfigureRequest& req = *decoded;
  auto* configurator = dynamic_cast<plugin::Configurator*>(accessor_);
  if (configurator == nullptr) return errs::New("plugin does not implement Configurator interface");

  std::optional<plugin::GlobalOptions> global;
  if (req.GlobalOptions) {
    global = plugin::GlobalOptions{req.GlobalOptions->Timeout, req.GlobalOptions->SourceIP};
  }
  configurator->Configure(global ? &*global : nullptr, req.PrivateOptions);
  return nullptr;
}

errs::Error Handler::export_(const std::string& body) {
  errs::Result<comms::ExportRequest> decoded = comms::Unmarshal<comms::ExportRequest>(body);
  if (!decoded.ok()) {
    return errs::Wrap(decoded.error(), "failed to unmarshal export request body");
  }
  return exportRequest(*decoded);
}

errs::Error Handler::exportRequest(const comms::ExportRequest& req) {
  plugin::Exporter* exporter = exporter_;
  if (exporter == nullptr) return errs::New("plugin does not implement Exporter interface");

  comms::ExportResponse resp;
  resp.Id = req.Id;
  resp.Type = comms::kExportResponseType;
  ExportCtx ctx(req.Timeout);
  auto [value, exportErr] = exporter->Export(req.Key, req.Params, ctx);
  if (auto err = encodeValue(std::move(value), &resp.Value)) {
    return errs::Wrap(errs::Wrap(err, "failed to marshal request"), "failed to write response");
  }
  if (exportErr) resp.Error = exportErr->Error();
  // The Trace line that follows every response leaves with it in one write:
  // one system call and one wake-up of the agent fewer per export.
  std::string response;
  if (auto err = comms::EncodeFrame(resp, &response)) {
    return errs::Wrap(err, "failed to write response");
  }
  // Not taken only after a Terminate Request or once the agent has gone (the
  // writer has ended the process then): nobody is left to tell.
  (void)writer_->SendWithKept(std::move(response), completed_, comms::Room::kWait);
  return nullptr;
}

void Handler::Logf(log::Level level, std::string_view format, text::Args args) {
  sendLog(0, comms::kLogRequestType, static_cast<uint32_t>(level), text::FormatArgs(format, args));
}

void Handler::sendLog(uint32_t id, uint32_t type, uint32_t severity, const std::string& message) {
  comms::LogRequest req;
  req.Id = id;
  req.Type = type;
  req.Severity = severity;
  req.Message = message;
  std::string frame;
  errs::Error err =
      writer_ ? comms::EncodeFrame(req, &frame) : errs::Platform("not connected to the agent");
  if (!err) {
    // The request loop never waits for the agent to read; other threads may.
    const comms::Room room =
        std::this_thread::get_id() == loop_ ? comms::Room::kOrDrop : comms::Room::kWait;
    (void)writer_->Send(std::move(frame), {}, room);
    return;
  }
  if (!terminating_.load()) {
    const std::string line = text::Format("failed to log message %s\n", err);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
  }
}

}  // namespace sdk::container
