#include "OstrelPlugin.h"

#include "OstrelPluginImpl.h"

namespace ostrel::plugin {

void OstrelPlugin::registerWithRegistrar(host::PluginRegistrar& registrar) {
  OstrelPluginImpl::registerWithRegistrar(registrar);
}

void OstrelPlugin::handle(const host::MethodCall& call, std::unique_ptr<host::Reply> result) {
  // Handler instances hold no state, so any one of them answers alike.
  OstrelPluginImpl().handle(call, std::move(result));
}

}  // namespace ostrel::plugin
