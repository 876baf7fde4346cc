// tests/support/gauss_legendre.h: the Gauss-Legendre rule, which integrates polynomials in
// cos(theta) exactly and so checks integrals over the sphere to rounding.
#pragma once
#include <cmath>
#include <vector>

// The n nodes and weights on [-1, 1], found by Newton's method on P_n.
inline void GaussLegendre(int n, std::vector<double>* nodes, std::vector<double>* weights) {
    nodes->clear();
    weights->clear();
    for (int i = 1; i <= n; ++i) {
        double x = std::cos(3.141592653589793 * (i - 0.25) / (n + 0.5));
        double derivative = 0.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p0 = 1.0;
            double p1 = x;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            derivative = n * (x * p1 - p0) / (x * x - 1.0);
            const double step = p1 / derivative;
            x -= step;
            if (std::fabs(step) < 1e-16) break;
        }
        nodes->push_back(x);
        weights->push_back(2.0 / ((1.0 - x * x) * derivative * derivative));
    }
}
