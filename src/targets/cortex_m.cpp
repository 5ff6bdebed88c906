/*
 * Resets the core through AIRCR; the DEMCR write before it decides whether the core then stops.
 */
#include "cortex_m.h"

#include "dap/dap.h"

void cortex_m_halt_at_reset() {
  dap_write_word(DHCSR, DHCSR_DEBUGEN_HALT);
  dap_write_word(DEMCR, DEMCR_VC_CORERESET);
  dap_write_word(AIRCR, AIRCR_SYSRESETREQ);
}

void cortex_m_run_from_reset() {
  dap_write_word(DEMCR, 0);
  dap_write_word(AIRCR, AIRCR_SYSRESETREQ);
}
