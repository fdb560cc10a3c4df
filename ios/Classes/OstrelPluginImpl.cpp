#include "OstrelPluginImpl.h"

#include <utility>
#include <variant>

#include <ostrel/dispatch/serial_queue.h>
#include "ChannelProtocol.h"
#include "MyURLSessionDelegate.h"
#include "OstrelPlugin.h"
#include "OutboundEvents.h"
#include "RequestAssembly.h"
#include "SessionSettings.h"

namespace ostrel::plugin {

namespace {

// The task under `key` in one registry, looked up in a plain work item, so look-ups overlap.
template <class Task>
std::shared_ptr<Task> lookUp(dispatch::ConcurrentQueue& queue, TaskMap<Task>& (*map)(),
                             const std::optional<std::string>& key) {
  std::shared_ptr<Task> found;
  if (!key)
    return found;
  queue.sync([&] {
    auto entry = map().find(*key);
    if (entry != map().end())
      found = entry->second;
  });
  return found;
}

// Writes or (with no task) removes the entry under `key` in a barrier work item; returns the task
// the entry held before, if any.
template <class Task>
std::shared_ptr<Task> store(dispatch::ConcurrentQueue& queue, TaskMap<Task>& (*map)(),
                            const std::optional<std::string>& key, std::shared_ptr<Task> task) {
  // The replaced or removed task is released outside the work item, which touches the map only.
  std::shared_ptr<Task> released;
  if (!key)
    return released;
  queue.barrierSync([&] {
    if (!task) {
      auto entry = map().find(*key);
      if (entry == map().end())
        return;
      released = std::move(entry->second);
      map().erase(entry);
      return;
    }
    std::shared_ptr<Task>& slot = map()[*key];
    released = std::exchange(slot, std::move(task));
  });
  return released;
}

// Enters `task` under `key` and cancels the task it takes the place of: what a look-up with
// cancelTask and then setTask do, in one barrier work item. The registry queues are shared with
// every delegate queue's removals, and each work item fewer is one chance fewer for a thread to
// sleep while another holds the queue.
template <class Task>
void replace(dispatch::ConcurrentQueue& queue, TaskMap<Task>& (*map)(), const std::string& key,
             std::shared_ptr<Task> task) {
  if (std::shared_ptr<Task> replaced = store(queue, map, key, std::move(task)))
    replaced->cancel();
}

// Removes the entry under `key` only while it holds `task`: the test and the removal are one
// barrier work item, so no write can come between them.
template <class Task>
void forget(dispatch::ConcurrentQueue& queue, TaskMap<Task>& (*map)(), const std::string& key,
            const Task* task) {
  std::shared_ptr<Task> released;
  queue.barrierSync([&] {
    auto entry = map().find(key);
    if (entry == map().end() || entry->second.get() != task)
      return;
    released = std::move(entry->second);
    map().erase(entry);
  });
}

}  // namespace

void OstrelPluginImpl::registerWithRegistrar(host::PluginRegistrar& registrar) {
  std::shared_ptr<host::BinaryMessenger> messenger = registrar.messenger();
  channel() = std::make_shared<host::MethodChannel>(messenger, OstrelPlugin::kChannelName);
  auto instance = std::make_shared<OstrelPluginImpl>();
  registrar.addMethodCallDelegate(instance, *channel());
}

void OstrelPluginImpl::handle(const host::MethodCall& call, std::unique_ptr<host::Reply> result) {
  if (const auto refusal = protocol::argumentsRefusal(call.method(), call.arguments())) {
    result->error(protocol::kInvalidArguments, *refusal);
    return;
  }
  const CallArguments arguments = *CallArguments::from(call.arguments());
  const std::optional<std::string> key = arguments.string(protocol::arg::kKey);
  if (call.method() == protocol::kRequest) {
    handleRequest(arguments, *key, std::move(result));
  } else if (call.method() == protocol::kCancel) {
    removeKey(key);
    result->success(host::EncodableMap{{protocol::arg::kError, protocol::kCancelledReply}});
  } else {
    result->success(host::EncodableMap{});
  }
}

void OstrelPluginImpl::handleRequest(const CallArguments& arguments, const std::string& key,
                                     std::unique_ptr<host::Reply> result) {
  namespace arg = protocol::arg;
  httpCall(*arguments.string(arg::kMethod), *arguments.string(arg::kURL),
           arguments.stringKeyedMap(arg::kHeaders), arguments.typedDataBytes(arg::kBody),
           arguments.string(arg::kProxyHost), arguments.integer(arg::kProxyPort),
           arguments.floatingPoint(arg::kConnectTimeout),
           arguments.floatingPoint(arg::kReceiveTimeout), arguments.string(arg::kSavePath), key,
           std::move(result));
}

void OstrelPluginImpl::httpCall(const std::string& method, const std::string& url,
                                const std::optional<host::EncodableMap>& headers,
                                const std::optional<std::vector<uint8_t>>& body,
                                const std::optional<std::string>& proxyHost,
                                std::optional<int64_t> proxyPort,
                                std::optional<double> connectTimeout,
                                std::optional<double> receiveTimeout,
                                const std::optional<std::string>& savePath, const std::string& key,
                                std::unique_ptr<host::Reply> result) {
  std::variant<net::URLRequest, RequestRefusal> assembled =
      assembleRequest(method, url, headers, body);
  if (const auto* refusal = std::get_if<RequestRefusal>(&assembled)) {
    deliverEvent(protocol::kOnError, errorArguments(key, refusal->error));
    result->success(host::EncodableMap{});
    return;
  }
  const auto& request = std::get<net::URLRequest>(assembled);
  auto delegate = std::make_shared<MyURLSessionDelegate>(key, savePath);
  // The delegate's callbacks post their events and answer at once, never waiting for another
  // thread's work (the main queue's wait for room is skipped there, and a registry's barrier
  // waits only for look-ups under way), so an I/O loop may run a small response's last callbacks
  // itself instead of waking a worker for them.
  auto delegateQueue = dispatch::SerialQueue::make("ostrel.delegate", {.runsOnIdlePoster = true});
  std::shared_ptr<net::URLSession> session = net::URLSession::make(
      makeSessionConfiguration(proxyHost, proxyPort, connectTimeout, receiveTimeout), delegate,
      std::move(delegateQueue));
  // Each new task is entered before it starts, so it can never end before it is registered and
  // no finished task stays behind in a registry.
  if (savePath && !savePath->empty()) {
    std::shared_ptr<net::URLSessionDownloadTask> task = session->downloadTask(request);
    replace(taskDownQueue(), &taskDownList, key, task);
    task->resume();
  } else {
    std::shared_ptr<net::URLSessionDataTask> task = session->dataTask(request);
    replace(taskQueue(), &taskList, key, task);
    task->resume();
  }
  result->success(host::EncodableMap{});
}

std::shared_ptr<host::MethodChannel>& OstrelPluginImpl::channel() {
  static auto* const slot = new std::shared_ptr<host::MethodChannel>();
  return *slot;
}

TaskMap<net::URLSessionDataTask>& OstrelPluginImpl::taskList() {
  static auto* const map = new TaskMap<net::URLSessionDataTask>();
  return *map;
}

TaskMap<net::URLSessionDownloadTask>& OstrelPluginImpl::taskDownList() {
  static auto* const map = new TaskMap<net::URLSessionDownloadTask>();
  return *map;
}

dispatch::ConcurrentQueue& OstrelPluginImpl::taskQueue() {
  static auto* const queue = new dispatch::ConcurrentQueue("taskQueue");
  return *queue;
}

dispatch::ConcurrentQueue& OstrelPluginImpl::taskDownQueue() {
  static auto* const queue = new dispatch::ConcurrentQueue("taskDownQueue");
  return *queue;
}

std::shared_ptr<net::URLSessionDataTask> OstrelPluginImpl::getTask(
    const std::optional<std::string>& key) {
  return lookUp(taskQueue(), &taskList, key);
}

std::shared_ptr<net::URLSessionDownloadTask> OstrelPluginImpl::getTaskDown(
    const std::optional<std::string>& key) {
  return lookUp(taskDownQueue(), &taskDownList, key);
}

void OstrelPluginImpl::setTask(const std::optional<std::string>& key,
                               std::shared_ptr<net::URLSessionDataTask> task) {
  store(taskQueue(), &taskList, key, std::move(task));
}

void OstrelPluginImpl::setTaskDown(const std::optional<std::string>& key,
                                   std::shared_ptr<net::URLSessionDownloadTask> task) {
  store(taskDownQueue(), &taskDownList, key, std::move(task));
}

void OstrelPluginImpl::cancelTask(const std::optional<std::string>& key) {
  if (std::shared_ptr<net::URLSessionDataTask> task = getTask(key))
    task->cancel();
}

void OstrelPluginImpl::cancelTaskDown(const std::optional<std::string>& key) {
  if (std::shared_ptr<net::URLSessionDownloadTask> task = getTaskDown(key))
    task->cancel();
}

void OstrelPluginImpl::removeKey(const std::optional<std::string>& key) {
  if (!key)
    return;
  if (getTask(key)) {
    cancelTask(key);
    setTask(key, nullptr);
  } else {
    cancelTaskDown(key);
    setTaskDown(key, nullptr);
  }
}

void OstrelPluginImpl::forgetTask(const std::string& key, const net::URLSessionDataTask* task) {
  forget(taskQueue(), &taskList, key, task);
}

void OstrelPluginImpl::forgetTaskDown(const std::string& key,
                                      const net::URLSessionDownloadTask* task) {
  forget(taskDownQueue(), &taskDownList, key, task);
}

}  // namespace ostrel::plugin
