#include "kvq/cpu.hpp"

#include "kvq/cpu_exec.hpp"

namespace kvq {

uint16_t execute_instruction(Machine &m, uint8_t opcode) { return execute_inline(m, opcode); }

uint8_t fetch_operand8(Machine &m) { return cpu_detail::fetch8(m); }

uint16_t fetch_operand16(Machine &m) { return cpu_detail::fetch16(m); }

} // namespace kvq
