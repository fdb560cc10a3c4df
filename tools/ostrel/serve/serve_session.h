#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/host/dart_endpoint.h>
#include "embedding/plugin_host.h"
#include "output/batched_output.h"
#include "serve/download_journal.h"
#include "serve/serve_state.h"

namespace ostrel {

// What both serve modes run on: the embedded plugin, the output that its replies and events go
// to in order, and the state that says when the host may exit. A mode reads its input, sends each
// call through `endpoint`, and is handed every message the plugin sends.
//
// Threads: construct, `run` and destroy on the tool's main thread; the input is read, and its
// calls sent, on the platform thread (readUntilEnd); `onMessage` runs on the platform thread and
// may use `output` and `state`.
// Ownership: the session owns the plugin's host, stopped first when the session goes, so that no
// message reaches `onMessage` once the output and the state are gone. `onMessage` must stay
// callable for as long as the session lives (a mode passes a lambda on itself and holds the
// session as its last member).
class ServeSession {
 public:
  ServeSession(int out, PluginHost::MessageReceiver onMessage);
  ServeSession(const ServeSession&) = delete;
  ServeSession& operator=(const ServeSession&) = delete;

  // Runs `serveInput`, which reads the input through to its end and returns the exit code, then
  // writes out every reply and event still queued, so that the host never exits with one
  // unwritten.
  int run(const std::function<int()>& serveInput);

  // What a mode does once its input is over: waits until every call has its reply and every
  // request has ended, and returns `exitCode`; or does what `interrupt` does when Ctrl-C comes
  // first.
  int finish(int exitCode);
  // What a mode does on Ctrl-C: cancels every running request, waits briefly, and returns 130.
  int interrupt();

  host::DartEndpoint& endpoint() { return host_.endpoint(); }
  BatchedOutput& output() { return output_; }
  ServeState& state() { return state_; }

  // With --state-dir: downloads are recorded in `journal` and go on in a later host.
  void keepDownloadsIn(std::unique_ptr<DownloadJournal> journal);
  // The downloads a killed host left unfinished, to announce and send again (none without a
  // journal).
  std::vector<DownloadJournal::Download> unfinishedDownloads() const;
  // Before a call goes to the plugin, on the thread that sends it: a download is recorded and given
  // its partial file beside its save path (`restored`: going on from what an earlier host left
  // there).
  void callGoingOut(const std::string& channel, const host::MethodCall& call, bool restored);
  // Platform thread: a request ended with its final event, or its call was refused. Once the
  // output has written what was added before (the final event's line), a recorded download's
  // record goes and what it left beside its save path is settled; so a host killed at any point
  // either has written that line or still holds the record (and a new host runs the download to
  // a final event of its own). Called before the end can be seen (ServeState::eventReceived), so
  // that it runs before the host's last drain.
  void requestEnded(const std::string& key, bool completed);

 private:
  BatchedOutput output_;
  ServeState state_;
  void settleDownload(const std::string& key, bool completed);

  std::unique_ptr<DownloadJournal> journal_;
  PluginHost host_;  // last: stopped first, so no callback outlives the members it uses
};

}  // namespace ostrel
