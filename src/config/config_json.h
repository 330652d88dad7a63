// The JSON form of Config and HeartbeatConfig: the field descriptors through which the JSON
// reader and writer handle both records, inside request bodies too.
#pragma once

#include "config/config.h"
#include "json/record.h"

namespace tarvenix::config {

json::Fields<HeartbeatConfig> json_fields(json::Tag<HeartbeatConfig>);
json::Fields<Config> json_fields(json::Tag<Config>);

}  // namespace tarvenix::config
