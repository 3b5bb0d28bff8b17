"""inferences."""
