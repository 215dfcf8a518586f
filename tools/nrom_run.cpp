// nrom-run: headless runner, tracer and benchmark for the console core.
#include "kvq/cartridge.hpp"
#include "kvq/cpu.hpp"
#include "kvq/machine.hpp"
#include "kvq/rom_probe.hpp"
#include "run_options.hpp"

#include <cstdio>
#include <memory>

namespace {

int trace(kvq::Machine &m, const RunOptions &opt) {
    m.cpu.pc = opt.trace_start;
    uint64_t cycles = 7;
    for (uint64_t i = 0; i < opt.count; ++i) {
        const kvq::Cpu &c = m.cpu;
        std::printf("%04X A:%02X X:%02X Y:%02X P:%02X SP:%02X CYC:%llu\n", c.pc, c.a, c.x, c.y, c.p,
                    c.sp, static_cast<unsigned long long>(cycles));
        uint8_t op = kvq::fetch_operand8(m);
        cycles += kvq::execute_instruction(m, op);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    RunOptions opt;
    if (int status = parse_run_options(argc, argv, opt); status >= 0) return status;

    auto cart = opt.any_image ? kvq::load_any_cartridge(opt.image) : kvq::load_cartridge(opt.image);
    if (!cart) {
        std::fprintf(stderr, "%s\n", cart.error().c_str());
        return 1;
    }
    auto machine = std::make_unique<kvq::Machine>(*cart);
    machine->fast_path_switches = kvq::probe_fast_paths(*cart);
    if (opt.mode == RunOptions::Mode::Trace) return trace(*machine, opt);
    return run_frames(*machine, opt);
}
