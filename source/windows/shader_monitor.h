// Times the frames in which a costly enhancement shader ran and switches the shader off for
// the owner's life once it keeps making frames slow: 30 slow frames (smoothed duration above
// 25 ms) that 400 fast ones in a row did not interrupt. Frames that did not use the shader
// neither count nor reset anything.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace Corvane {

class CShaderMonitor {
public:
    // The performance counter and its frequency; tests hand in their own.
    struct Counter {
        std::function<int64_t()> now;
        std::function<int64_t()> frequency;
    };
    static Counter SystemCounter();

    explicit CShaderMonitor(Counter counter = SystemCounter());

    double NowMs() const;
    void BeginDraw();  // at the start of every frame
    void SetShader(const void* shader, int index);  // index 0 or 1
    // The used index becomes 1 for the shader at index 1, 0 for the one at index 0, else −1.
    void SelectShader(const void* shader);
    void SetUsedIndex(int index) { m_usedIndex = index; }
    int32_t EndDraw();  // after the present; the slow-draw count

    // Whether the owner may run the costly shader.
    bool ShaderAllowed() const { return m_state == -1 || m_state == 1; }
    bool Tripped() const { return m_tripped; }
    int32_t TotalDraws() const { return m_totalDraws; }
    int32_t FastStreak() const { return m_fastStreak; }
    double Smoothed() const { return m_smoothed; }

private:
    static constexpr int32_t kSlowDrawLimit = 30;
    static constexpr int32_t kFastStreakReset = 400;
    static constexpr double kWeight = 0.5;
    static constexpr double kThresholdMs = 25.0;

    Counter m_counter;
    const void* m_shaders[2] = {};
    bool m_tripped = false;
    int32_t m_totalDraws = 0;
    int32_t m_slowDraws = 0;
    int32_t m_fastStreak = 0;
    int32_t m_state = -1;
    int32_t m_usedIndex = 0;
    double m_start = 0;
    double m_end = 0;
    double m_smoothed = 0;
    int64_t m_frequency = 1;
};

}  // namespace Corvane
