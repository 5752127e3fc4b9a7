/*
 * Brackets each frame between BeginDraw and EndDraw and keeps a running average over the frames
 * whose selected shader was the one at index 1. The selection has to fall between the two calls,
 * because BeginDraw puts the index back to 0 and EndDraw measures nothing unless it is 1. Nothing
 * here clears a trip.
 */
#include "source/windows/shader_monitor.h"

#include <time.h>

namespace Corvane {

CShaderMonitor::Counter CShaderMonitor::SystemCounter() {
    return {[] {
                timespec t{};
                clock_gettime(CLOCK_MONOTONIC, &t);
                return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
            },
            [] { return int64_t(1000000000); }};
}

CShaderMonitor::CShaderMonitor(Counter counter) : m_counter(std::move(counter)) {
    m_frequency = m_counter.frequency();
    if (m_frequency == 0) m_frequency = 1;
}

double CShaderMonitor::NowMs() const {
    return double(m_counter.now()) * 1000.0 / double(m_frequency);
}

void CShaderMonitor::BeginDraw() {
    if (m_tripped) return;
    m_start = NowMs();
    m_usedIndex = 0;
}

void CShaderMonitor::SetShader(const void* shader, int index) {
    if (index == 0 || index == 1) m_shaders[index] = shader;
}

void CShaderMonitor::SelectShader(const void* shader) {
    if (shader == m_shaders[1]) {
        m_usedIndex = 1;
    } else if (shader == m_shaders[0]) {
        m_usedIndex = 0;
    } else {
        m_usedIndex = -1;
    }
}

int32_t CShaderMonitor::EndDraw() {
    if (m_tripped || m_usedIndex != 1) return m_slowDraws;
    m_end = NowMs();
    const double d = m_end - m_start;
    // The first sample seeds the average. At 20 ms so far, a 40 ms frame gives 0.5 * 40 + 0.5 * 20
    // = 30, which counts as slow.
    m_smoothed = kWeight * d + (1 - kWeight) * (m_smoothed == 0 ? d : m_smoothed);
    if (m_smoothed > kThresholdMs) {
        ++m_slowDraws;
        m_fastStreak = 0;
    } else if (++m_fastStreak >= kFastStreakReset) {
        m_slowDraws = 0;
    }
    ++m_totalDraws;
    if (m_slowDraws >= kSlowDrawLimit) {
        m_state = 0;
        m_tripped = true;
    }
    return m_slowDraws;
}

}  // namespace Corvane
