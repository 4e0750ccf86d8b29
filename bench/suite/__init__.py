"""The main job: every program and its library twins in interleaved rounds."""
