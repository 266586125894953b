// segundos: reads a time of day typed as HHMMSS and prints how many seconds
// after midnight it is.

#include <iostream>

int main()
{
    int hora;
    int seg;
    int x;
    int i;

    std::cout << " Digite a hora no formato \tHHMMSS  ";

    // std::cin is tied to std::cout, so the prompt is flushed before the read.
    // A read that fails (no number, or one outside the range of int) counts
    // as 0; the failure still shows in the exit status below.
    if (!(std::cin >> hora))
        hora = 0;

    // The pairs of digits from the right are seconds, minutes and hours.
    // Truncating division keeps the sign of a negative number in every pair.
    seg = 0;
    x = 1;
    for (i = 1; i <= 3; i++) {
        seg += x * (hora % 100);
        hora /= 100;
        x *= 60;
    }

    std::cout << "\nOtotal de segundos eh: " << seg;

    // Flush here rather than at exit so that a failed write is seen.
    return std::cin.fail() || !std::cout.flush() ? 1 : 0;
}
