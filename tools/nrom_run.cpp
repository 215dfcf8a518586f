// nrom-run: headless runner, tracer and benchmark for the console core.
#include "file_bytes.hpp"
#include "kvq/cartridge.hpp"
#include "kvq/cpu.hpp"
#include "kvq/machine.hpp"
#include "kvq/rom_probe.hpp"
#include "messages.hpp"
#include "output_files.hpp"
#include "run_options.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <unistd.h>

namespace {

// errno of the first failed write to standard output.
int stdout_error = 0;

// A closed standard stream would hand its number to the next file opened, and
// messages or trace lines would land in an output. /dev/null opened the wrong
// way round keeps the number taken while every use of it still fails.
void hold_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd)
            ::close(held);
    }
}

std::optional<kvq::Cartridge> load_image(const RunOptions &opt) {
    std::vector<uint8_t> bytes;
    if (std::string why = read_file_bytes(opt.image, bytes); !why.empty()) {
        report(1, "cannot read image", opt.image, why);
        return std::nullopt;
    }
    if (!opt.any_image) {
        // The core's own words, as its path-based loader puts them.
        std::string digest = kvq::sha256_hex(bytes);
        if (digest != kvq::kExpectedRomDigest) {
            report(1, "cannot load image", opt.image,
                   "ROM SHA-256 mismatch: got " + digest + ", expected " + kvq::kExpectedRomDigest);
            return std::nullopt;
        }
    }
    auto cart = kvq::parse_ines(bytes);
    if (!cart) {
        report(1, "cannot load image", opt.image, cart.error());
        return std::nullopt;
    }
    return std::move(*cart);
}

int trace(kvq::Machine &m, const RunOptions &opt) {
    m.cpu.pc = opt.trace_start;
    uint64_t cycles = 7;
    for (uint64_t i = 0; i < opt.count; ++i) {
        const kvq::Cpu &c = m.cpu;
        if (std::printf("%04X A:%02X X:%02X Y:%02X P:%02X SP:%02X CYC:%llu\n", c.pc, c.a, c.x, c.y,
                        c.p, c.sp, static_cast<unsigned long long>(cycles)) < 0) {
            // Nobody reads the rest: stop at once.
            stdout_error = errno;
            return 0;
        }
        uint8_t op = kvq::fetch_operand8(m);
        cycles += kvq::execute_instruction(m, op);
    }
    return 0;
}

int run(int argc, char **argv) {
    RunOptions opt;
    if (int status = parse_run_options(argc, argv, opt); status >= 0)
        return status;
    if (int status = refuse_shared_files(opt))
        return status;
    auto cart = load_image(opt);
    if (!cart)
        return 1;
    auto machine = std::make_unique<kvq::Machine>(*cart);
    machine->fast_path_switches = kvq::probe_fast_paths(*cart);
    if (opt.mode == RunOptions::Mode::Trace)
        return trace(*machine, opt);
    return run_frames(*machine, opt);
}

} // namespace

int main(int argc, char **argv) {
    hold_standard_streams();
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "nrom-run: out of memory\n");
        status = 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nrom-run: %s\n", shown(e.what()).c_str());
        status = 1;
    }
    // Lines that never reached standard output are a failed run too.
    if (std::fflush(stdout) != 0 && !stdout_error)
        stdout_error = errno;
    if (std::ferror(stdout) && !stdout_error)
        stdout_error = EIO;
    if (stdout_error) {
        std::fprintf(stderr, "nrom-run: cannot write standard output: %s\n",
                     reason_of(stdout_error).c_str());
        if (status == 0)
            status = 1;
    }
    return status;
}
