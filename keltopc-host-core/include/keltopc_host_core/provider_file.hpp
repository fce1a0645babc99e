// provider.json in the data folder names the agent's model provider. Two writers share it in
// one process, the tray (settings) and the agent service's provider store, and both rewrite it
// through the temporary file "provider.tmp": each holds write_lock() across its whole
// read-modify-write so that neither loses the other's members or half-writes the other's
// temporary file.
#pragma once

#include <mutex>
#include <string_view>

namespace keltopc_host_core::provider_file {

inline constexpr std::string_view kFileName = "provider.json";
inline constexpr std::string_view kTempName = "provider.tmp";

// The one lock of the process; never held across a wait on anything but the file itself.
[[nodiscard]] std::mutex& write_lock();

}  // namespace keltopc_host_core::provider_file
