#include "qeldo/pbar.hpp"

#include <climits>
#include <iostream>
#include <sstream>

namespace qeldo {

std::string progress_line(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc,
                          double speed) {
    // A one-step loop (total 0) would divide 0 by 0: show it complete instead.
    const float progress = total == 0 ? 1.0f : static_cast<float>(current) / static_cast<float>(total);
    const float head = static_cast<float>(width) * progress;
    // Past the last cell the bar is simply full; clamping also keeps the
    // conversion defined for absurd `current` values.
    const std::uint64_t pos = head >= static_cast<float>(width) ? width : static_cast<std::uint64_t>(head);
    const double percent = static_cast<double>(progress) * 100.0;
    const int shown_percent = percent >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(percent);

    std::ostringstream line;
    line << desc << " [";
    for (std::uint64_t i = 0; i < width; ++i) {
        line << (i < pos ? '=' : i == pos ? '>' : ' ');
    }
    line << "] " << shown_percent << "% " << '(' << speed << " it/s)" << std::string(11, ' ') << '\r';
    return line.str();
}

void ProgressBar::draw(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc) {
    const clock::time_point now = clock::now();
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_update).count();
    // Cheap early exit: most steps are not drawn.
    if (elapsed < 100 && current != total) {
        return;
    }
    if (elapsed > 0) {
        // A bar abandoned before its last step can leave last_count above the
        // next bar's first drawn step: show no rate rather than a wrapped count.
        const double steps = current >= last_count ? static_cast<double>(current - last_count) : 0.0;
        speed = steps / (static_cast<double>(elapsed) / 1000.0);
    }
    std::cout << progress_line(current, total, width, desc, speed) << std::flush;
    last_update = now;
    last_count = current;
    if (current == total) {
        std::cout << '\n' << std::flush;
        last_update = clock::now();
        last_count = 0;
        speed = 0.0;
    }
}

}  // namespace qeldo

void pbar(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc) {
    static qeldo::ProgressBar bar;
    bar.draw(current, total, width, desc);
}
