// The share of the pinned cores' time that the host gave to other guests (the kernel's "steal"
// count) while a benchmark ran. On a shared virtual machine the workers of a pass then wait for
// a core, so an 8-core time with a high share is the host's more than the engine's.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#ifdef __linux__
#include <sched.h>
#endif

namespace orvanta::bench {

class HostSteal {
 public:
  HostSteal() : start_(read()) {}

  // Stolen over all time of the cores this process may run on since construction (idle time
  // included), or nothing where the system does not count it.
  std::optional<double> share() const {
    const std::optional<Counts> end = read();
    if (!start_ || !end || end->total <= start_->total) return std::nullopt;
    return static_cast<double>(end->steal - start_->steal) /
           static_cast<double>(end->total - start_->total);
  }

 private:
  struct Counts {
    std::uint64_t steal = 0, total = 0;
  };

  static std::optional<Counts> read() {
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    std::ifstream stat("/proc/stat");
    if (!stat) return std::nullopt;
    Counts counts;
    std::string line;
    while (std::getline(stat, line)) {
      // "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in ticks.
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
        continue;
      std::istringstream fields(line.substr(3));
      int cpu = 0;
      fields >> cpu;
      if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
      std::uint64_t value[8] = {};
      for (std::uint64_t& v : value) fields >> v;
      if (!fields) return std::nullopt;
      for (const std::uint64_t v : value) counts.total += v;
      counts.steal += value[7];
    }
    return counts;
#else
    return std::nullopt;
#endif
  }

  std::optional<Counts> start_;
};

}  // namespace orvanta::bench
