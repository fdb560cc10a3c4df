#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/dispatch/concurrent_queue.h>
#include <ostrel/host/encodable_value.h>
#include <ostrel/host/method_call.h>
#include <ostrel/host/method_channel.h>
#include <ostrel/host/plugin_registrar.h>
#include <ostrel/host/reply.h>
#include <ostrel/net/url_session.h>
#include "CallArguments.h"

namespace ostrel::plugin {

// Running tasks by request key.
template <class Task>
using TaskMap = std::unordered_map<std::string, std::shared_ptr<Task>>;

// The plugin: serves the "ostrel_plugin" channel's "request" and "cancel" calls, runs each
// request in a URL session of its own, and keeps the running tasks in two registries by request
// key, one for data tasks and one for downloads.
//
// All state is class-level and lives until the process ends; handler instances hold nothing and
// are interchangeable.
//
// Threads: registration, `handle` and everything touching `channel` run on the platform thread.
// The registry operations may be called from any thread except from inside a registry queue's own
// work item; each waits for its work item, look-ups as plain items, writes as barrier items.
class OstrelPluginImpl : public host::Plugin {
 public:
  OstrelPluginImpl() = default;

  // Creates the channel "ostrel_plugin" on the registrar's messenger, makes it the channel
  // events go out on (replacing an earlier registration's) and installs a new handler instance
  // on it, which the registrar keeps alive.
  static void registerWithRegistrar(host::PluginRegistrar& registrar);

  // Answers one inbound call: "request" starts a request (answered with an empty map once it is
  // started or refused), "cancel" cancels and forgets what runs under "key" (answered with
  // {"error": "cancelled"}), any other method gets an empty map. Calls outside the protocol
  // (arguments not a map with string keys; "key", or for "request" "method" or "url", missing or
  // not a string) get the error "invalid_arguments" naming the argument, and start nothing.
  void handle(const host::MethodCall& call, std::unique_ptr<host::Reply> result) override;

  // The channel events go out on; empty until the first registration. Platform thread only.
  static std::shared_ptr<host::MethodChannel>& channel();

  // The registries and their guards, created once on first use and never destroyed. The maps
  // may be touched only inside work items of their queue; the plugin itself uses only the
  // operations below.
  static TaskMap<net::URLSessionDataTask>& taskList();
  static TaskMap<net::URLSessionDownloadTask>& taskDownList();
  static dispatch::ConcurrentQueue& taskQueue();
  static dispatch::ConcurrentQueue& taskDownQueue();

  // The task under `key`, or null; the entry stays. No key reads as no task.
  static std::shared_ptr<net::URLSessionDataTask> getTask(const std::optional<std::string>& key);
  static std::shared_ptr<net::URLSessionDownloadTask> getTaskDown(
      const std::optional<std::string>& key);
  // Enters `task` under `key`, replacing (not cancelling) an earlier entry; a null task removes
  // the entry. No key does nothing.
  static void setTask(const std::optional<std::string>& key,
                      std::shared_ptr<net::URLSessionDataTask> task);
  static void setTaskDown(const std::optional<std::string>& key,
                          std::shared_ptr<net::URLSessionDownloadTask> task);

  // Sends a cancel request to the task under `key`, outside the queue; the entry stays.
  static void cancelTask(const std::optional<std::string>& key);
  static void cancelTaskDown(const std::optional<std::string>& key);
  // Cancels and removes what runs under `key`: the data task if one is registered, else the
  // download. No key does nothing.
  static void removeKey(const std::optional<std::string>& key);

  // The end of a request: removes the entry under `key` only while it still holds `task`, so a
  // request that replaced it under the same key, or one of the other kind, runs on. Cancels
  // nothing.
  static void forgetTask(const std::string& key, const net::URLSessionDataTask* task);
  static void forgetTaskDown(const std::string& key, const net::URLSessionDownloadTask* task);

 private:
  void handleRequest(const CallArguments& arguments, const std::string& key,
                     std::unique_ptr<host::Reply> result);

  void httpCall(const std::string& method, const std::string& url,
                const std::optional<host::EncodableMap>& headers,
                const std::optional<std::vector<uint8_t>>& body,
                const std::optional<std::string>& proxyHost, std::optional<int64_t> proxyPort,
                std::optional<double> connectTimeout, std::optional<double> receiveTimeout,
                const std::optional<std::string>& savePath, const std::string& key,
                std::unique_ptr<host::Reply> result);
};

}  // namespace ostrel::plugin
