"""Tables, number and time formats, plot styles and plot helpers."""
