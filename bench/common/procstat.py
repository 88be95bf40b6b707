"""CPU time and peak memory of processes, as the benchmarks compare them: read from /proc
for a process that is still running, from getrusage for children that have been waited for."""
import os
import resource

_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of a running process, all its threads."""
    # The command name may hold spaces and parentheses: the fields start after the last ")".
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / _TICKS


def peak_rss_mb(pid):
    """VmHWM of a running process, in MiB (0 when the kernel does not say)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0


def children_cpu_seconds():
    """User + system time of every child this process has waited for so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
