/*
 * Keeps one pointer per thread to the innermost scope's pause; each scope saves the pointer it
 * replaces and restores it when destroyed.
 */
#include "storage/write_lock_pause.h"

#include <utility>

namespace orvo::storage {
namespace {

thread_local const WriteLockPause::Pause* t_pause = nullptr;

}  // namespace

WriteLockPause::WriteLockPause(Pause pause)
    : m_pause(std::move(pause)), m_previous(std::exchange(t_pause, &m_pause)) {}

WriteLockPause::~WriteLockPause() { t_pause = m_previous; }

const WriteLockPause::Pause* WriteLockPause::current() { return t_pause; }

}  // namespace orvo::storage
