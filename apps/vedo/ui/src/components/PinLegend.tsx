// The legend beside the connector picture: one swatch and text per state group.
import { memo } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { isFilledState, LEGEND_ITEMS, stateColor } from '../pins';

export const PinLegend = memo(function PinLegend() {
  return (
    // Wrapped lines stand close: the legend shares the card with the picture
    // and the table, which are what the room is for.
    <Box sx={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', columnGap: '12px', rowGap: '4px' }}>
      {LEGEND_ITEMS.map((item) => {
        const color = stateColor(item.state);
        return (
          <Box key={item.state} sx={{ display: 'flex', alignItems: 'center', gap: '4px' }}>
            <Box
              data-swatch={item.state}
              sx={{
                width: 12,
                height: 12,
                boxSizing: 'border-box',
                borderRadius: '50%',
                border: `2px solid ${color}`,
                backgroundColor: isFilledState(item.state) ? color : 'transparent',
              }}
            />
            <Typography variant="caption" color="text.secondary">
              {item.text}
            </Typography>
          </Box>
        );
      })}
    </Box>
  );
});
