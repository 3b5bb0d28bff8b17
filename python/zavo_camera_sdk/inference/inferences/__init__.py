"""Depth backend modules; each registers its backend when imported."""
